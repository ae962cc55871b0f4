// The run, top to bottom: the arguments, the target, the first scan, and then
// one of four ways on: list, wait, or end the holders after the question (as
// text) or at once (as one JSON document). Each outcome is decided here once,
// from the records the steps return.
#include "app/Run.h"

#include "app/Arguments.h"
#include "app/Ending.h"
#include "app/Json.h"
#include "app/Report.h"
#include "app/Wait.h"
#include "core/System.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

// The exit code of a run that ended the holders, from the scan after it.
int EndingExitCode(const Ending& ending) {
    if (ending.secondScan && !ending.secondScan->failure.empty()) return kExitScanFailed;
    if (ending.secondScan && StillHeld(*ending.secondScan)) return kExitStillHeld;
    return ending.notEnded.empty() ? kExitFree : kExitError;
}

int WaitExitCode(const WaitResult& result) {
    if (result.outcome == WaitOutcome::ScanFailed) return kExitScanFailed;
    return result.outcome == WaitOutcome::Unlocked ? kExitFree : kExitStillHeld;
}

// --json: the same run, told as one document. Without --yes it only lists:
// no question ever mixes into the document.
int RunJson(const ScanResult& scan, const ScanTarget& target, const RunOptions& options) {
    JsonWriter json;
    if (options.listOnly || !options.assumeYes) {
        BeginRunDocument(json, options.targetArg, target, scan);
        EndRunDocument(json);
        return kExitFree;
    }
    Ending ending;
    const std::vector<LockingProcess> toEnd =
        SetAsideCallers(scan.processes, target, ending, false);
    if (!scan.processes.empty()) EndHolders(ending, toEnd, target, options, false);
    if (ending.secondScan) PrintScanFailure(*ending.secondScan);
    BeginRunDocument(json, options.targetArg, target, scan);
    WriteEnding(json, ending);
    EndRunDocument(json);
    return EndingExitCode(ending);
}

// --wait: the first list, the wait, the outcome, as text or as one document.
int RunWait(const ScanResult& scan, const ScanTarget& target, const RunOptions& options,
            std::uint64_t scanCostMs) {
    // Ctrl+C ends the wait from the first list on, however soon it comes.
    const WaitScope waiting(target);
    if (!options.json) {
        // A shell that waits for this program cannot leave the folder
        // meanwhile: said at once, for a wait that may never end.
        const std::vector<LockingProcess> callers = CallersAmong(scan.processes);
        if (scan.processes.empty()) Out(L"No locking processes found.");
        PrintProcesses(scan.processes);
        PrintUnexamined(scan);
        for (const LockingProcess& caller : callers)
            Err(CallerLine(caller, target, true));
    }
    const WaitResult result = scan.processes.empty()
                                  ? WaitResult{WaitOutcome::Unlocked, scan, 0}
                                  : WaitUntilFree(scan, target, options, scanCostMs, !options.json);
    if (options.json) {
        PrintScanFailure(result.lastScan);
        JsonWriter json;
        BeginRunDocument(json, options.targetArg, target, scan);
        WriteWaiting(json, result);
        EndRunDocument(json);
    } else if (!scan.processes.empty() && !PrintScanFailure(result.lastScan)) {
        // Unlocked exactly when the last scan found nobody.
        PrintLastScan(result.lastScan);
    }
    return WaitExitCode(result);
}

int RunSteps(const std::vector<std::wstring>& args, bool& pauseAtEnd) {
    int exitCode = kExitError;
    const std::optional<RunOptions> options = ReadArguments(args, exitCode);
    if (!options) return exitCode;
    pauseAtEnd = options->pauseAtEnd;

    const std::optional<ScanTarget> target = sys::ResolveTarget(options->targetArg);
    if (!target) {
        Err(L"Path does not exist: " + Shown(options->targetArg));
        return kExitError;
    }

    std::uint64_t scanCostMs = 0;
    const ScanResult scan = TimedScan(*target, scanCostMs);
    if (PrintScanFailure(scan)) {
        // With --json the document says it too: nothing is ended or waited for.
        if (options->json) {
            JsonWriter json;
            BeginRunDocument(json, options->targetArg, *target, scan);
            EndRunDocument(json);
        }
        return kExitScanFailed;
    }
    if (!options->waitArg.empty()) return RunWait(scan, *target, *options, scanCostMs);
    if (options->json) return RunJson(scan, *target, *options);
    if (scan.processes.empty()) {
        Out(L"No locking processes found.");
        PrintUnexamined(scan);
        return kExitFree;
    }
    PrintProcesses(scan.processes);
    PrintUnexamined(scan);
    if (options->listOnly) return kExitFree;
    return ConfirmAndEnd(scan.processes, *target, *options);
}

} // namespace

// A write that failed ends nothing early: every step runs to its end, and the
// run then says so. An outcome that is itself a failure keeps its own code
// (still held, not ended, not confirmed): what the target came to matters
// more to a script than the lost report; a run that would have succeeded
// exits kExitOutputFailed instead.
int RunLatchsweep(const std::vector<std::wstring>& args) {
    bool pauseAtEnd = false;
    int exitCode = RunSteps(args, pauseAtEnd);
    sys::FlushHeldOutput();
    const std::wstring failure = sys::OutputFailure();
    if (!failure.empty()) {
        Err(L"Cannot write the report to " + failure + L".");
        if (exitCode == kExitFree) exitCode = kExitOutputFailed;
    }
    if (pauseAtEnd) {
        // --pause: a window of its own stays until what it says has been read.
        // On standard error, so that a document on standard output stays whole.
        sys::WriteStderr(L"\nPress Enter to close this window.");
        sys::FlushStderr();
        std::wstring line;
        sys::ReadStdinLine(line);
    }
    return exitCode;
}

int ConfirmAndEnd(const std::vector<LockingProcess>& processes, const ScanTarget& target,
                  const RunOptions& options) {
    Ending ending;
    const std::vector<LockingProcess> toEnd = SetAsideCallers(processes, target, ending, true);
    if (!toEnd.empty() && !options.assumeYes) {
        const bool agreed = ConfirmEnding(toEnd.size(), !options.gentleArg.empty());
        // A list or a question that could not be shown was not agreed to.
        if (!sys::OutputFailure().empty()) return kExitOutputFailed;
        if (!agreed) {
            Out(L"Cancelled.");
            return kExitNotConfirmed;
        }
    }
    EndHolders(ending, toEnd, target, options, true);
    if (!PrintScanFailure(*ending.secondScan)) PrintLastScan(*ending.secondScan);
    return EndingExitCode(ending);
}
