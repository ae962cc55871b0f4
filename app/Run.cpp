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
// Without a second scan nothing was ended: the system alone held the target.
int EndingExitCode(const Ending& ending, const ScanResult& first) {
    if (ending.secondScan && !ending.secondScan->failure.empty()) return kExitScanFailed;
    if (ending.secondScan && StillHeld(*ending.secondScan)) return kExitStillHeld;
    if (!ending.secondScan && !first.systemHolders.empty()) return kExitStillHeld;
    return ending.notEnded.empty() ? kExitFree : kExitError;
}

// What only the system holds is let go by the commands the report gives:
// there is nothing to end.
int NothingToEnd() {
    Err(L"Nothing can be ended: the system itself holds the target; let it go as shown.");
    return kExitStillHeld;
}

int WaitExitCode(const WaitResult& result) {
    if (result.outcome == WaitOutcome::ScanFailed) return kExitScanFailed;
    return result.outcome == WaitOutcome::Unlocked ? kExitFree : kExitStillHeld;
}

// The document of a run that stops at its first scan: what it found, no more.
void WriteScanDocument(const std::wstring& typed, const ScanTarget& target,
                       const ScanResult& scan) {
    JsonWriter json;
    BeginRunDocument(json, typed, target, scan);
    EndRunDocument(json);
}

// --json: the same run, told as one document. Without --yes it only lists:
// no question ever mixes into the document.
int RunJson(const ScanResult& scan, const ScanTarget& target, const RunOptions& options) {
    if (options.listOnly || !options.assumeYes) {
        WriteScanDocument(options.targetArg, target, scan);
        return kExitFree;
    }
    // Held only by what the scan cannot see: nothing to end, and not free.
    if (scan.processes.empty() && scan.heldUnseen) {
        WriteScanDocument(options.targetArg, target, scan);
        return kExitStillHeld;
    }
    Ending ending;
    const std::vector<LockingProcess> toEnd =
        SetAsideCallers(scan.processes, target, ending, false);
    // A document is never a question: nothing of the whole system is ended.
    if (!toEnd.empty() && RefusesWholeSystem(target, false)) {
        WriteScanDocument(options.targetArg, target, scan);
        return kExitError;
    }
    if (!scan.processes.empty()) EndHolders(ending, toEnd, target, options, false);
    if (ending.secondScan) PrintScanFailure(*ending.secondScan);
    JsonWriter json;
    BeginRunDocument(json, options.targetArg, target, scan);
    WriteEnding(json, ending);
    EndRunDocument(json);
    return EndingExitCode(ending, scan);
}

// --wait: the first list, the wait, the outcome, as text or as one document.
int RunWait(const ScanResult& scan, const ScanTarget& target, const RunOptions& options,
            std::uint64_t scanCostMs) {
    if (!options.json) {
        // A shell that waits for this program cannot leave the folder
        // meanwhile: said at once, for a wait that may never end.
        const std::vector<sys::CallerProcess> callers = sys::FindCallers(scan.processes);
        if (!FoundHolders(scan) && scan.heldUnseen) PrintHeldUnseen(false);
        if (!StillHeld(scan)) Out(L"No locking processes found.");
        PrintProcesses(scan.processes);
        PrintSystemHolders(scan.systemHolders);
        PrintUnexamined(scan);
        for (const sys::CallerProcess& caller : callers)
            Err(CallerLine(caller, target, true));
    }
    const WaitResult result = !StillHeld(scan)
                                  ? WaitResult{WaitOutcome::Unlocked, scan, 0}
                                  : WaitUntilFree(scan, target, options, scanCostMs, !options.json);
    if (options.json) {
        PrintScanFailure(result.lastScan);
        JsonWriter json;
        BeginRunDocument(json, options.targetArg, target, scan);
        WriteWaiting(json, result);
        EndRunDocument(json);
    } else if (StillHeld(scan) && !PrintScanFailure(result.lastScan)) {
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

    bool unanswered = false;
    const std::optional<ScanTarget> target = sys::ResolveTarget(options->targetArg, &unanswered);
    if (!target) {
        Err((unanswered ? L"Path did not answer in time: " : L"Path does not exist: ") +
            Shown(options->targetArg));
        return kExitError;
    }

    // Ctrl+C (and SIGTERM, SIGHUP) ends a wait from the start on, however
    // soon it comes: during the first scan, the wait ends with its list.
    std::optional<WaitScope> waiting;
    if (!options->waitArg.empty()) waiting.emplace(*target);
    std::uint64_t scanCostMs = 0;
    ScanResult scan = TimedScan(*target, scanCostMs);
    if (scan.failure.empty()) {
        PrintOwnFiles(DiscountOwnOutput(scan, *target), *target);
        // A target that the scan finds free may still be held by what it cannot see.
        // (What the system holds is not put down to that.)
        if (!FoundHolders(scan)) scan.heldUnseen = sys::HeldOutOfSight(*target);
    }
    if (PrintScanFailure(scan)) {
        // With --json the document says it too: nothing is ended or waited for.
        if (options->json) WriteScanDocument(options->targetArg, *target, scan);
        return kExitScanFailed;
    }
    if (!options->waitArg.empty()) return RunWait(scan, *target, *options, scanCostMs);
    if (options->json) return RunJson(scan, *target, *options);
    if (!FoundHolders(scan)) {
        // Held only by what the scan cannot see: nothing to end, and not free.
        if (scan.heldUnseen)
            PrintHeldUnseen(false);
        else
            Out(L"No locking processes found.");
        PrintUnexamined(scan);
        return scan.heldUnseen && !options->listOnly ? kExitStillHeld : kExitFree;
    }
    PrintProcesses(scan.processes);
    PrintSystemHolders(scan.systemHolders);
    PrintUnexamined(scan);
    if (options->listOnly) return kExitFree;
    if (scan.processes.empty()) return NothingToEnd();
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
    // Where the answer is typed at a terminal that does not show standard
    // output (it goes to a file or a pipe), the terminal sees the list and the
    // question too; what standard output carries stays as it is.
    const bool terminalUnseen =
        !options.assumeYes && sys::InputIsTerminal() && !sys::OutputIsTerminal();
    if (terminalUnseen) PrintProcesses(processes, true);
    const std::vector<LockingProcess> toEnd = SetAsideCallers(processes, target, ending, true);
    if (!toEnd.empty() && RefusesWholeSystem(target, !options.assumeYes)) return kExitError;
    if (!toEnd.empty() && !options.assumeYes) {
        const bool agreed = ConfirmEnding(toEnd.size(), !options.gentleArg.empty(), terminalUnseen);
        // A list or a question that could not be shown was not agreed to.
        if (!sys::OutputFailure().empty()) return kExitOutputFailed;
        if (!agreed) {
            Out(L"Cancelled.");
            return kExitNotConfirmed;
        }
    }
    EndHolders(ending, toEnd, target, options, true);
    if (!PrintScanFailure(*ending.secondScan)) PrintLastScan(*ending.secondScan);
    return EndingExitCode(ending, *ending.secondScan);
}
