#include "app/Run.h"

#include "app/Json.h"
#include "app/Version.h"
#include "core/PathRules.h"
#include "core/System.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr std::uint32_t kKillWaitMs = 3000;

// Waiting: the pause after a scan lasts fifteen times the processor time
// that scan took, and never less than the shortest pause, so that waiting
// keeps below a tenth of one processor with room for what the pause does not
// answer for (the last scan at the end of the time, the output).
constexpr std::uint64_t kPausePerScanCost = 15;
constexpr std::uint64_t kShortestPauseMs = 250;
// A pause cut short where the system tells that the target was closed still
// lasts this long, however little a scan costs.
constexpr std::uint64_t kShortestEarlyPauseMs = 50;
constexpr std::uint64_t kMostWaitSeconds = 0xFFFFFFFF;
constexpr std::uint64_t kMostGentleSeconds = 3600;

void Out(const std::wstring& line) {
    sys::WriteStdout(line);
    sys::WriteStdout(L"\n");
    sys::FlushStdout();
}

void Err(const std::wstring& line) {
    sys::WriteStderr(line);
    sys::WriteStderr(L"\n");
    sys::FlushStderr();
}

// Whether an attempt to end a process ended it; where not, and the run
// announces its steps, the lines that say so.
bool Ended(sys::EndResult result, Pid pid, bool announce) {
    if (result == sys::EndResult::Ended) return true;
    if (!announce) return false;
    if (result == sys::EndResult::Critical)
        Err(L"Pid=" + std::to_wstring(pid) +
            L" is a critical system process: ending it would stop the machine.");
    Err(L"Kill failed: Pid=" + std::to_wstring(pid));
    return false;
}

bool IsOption(const std::wstring& arg) {
    if (arg.empty()) return false;
    return arg[0] == L'-' || (arg[0] == L'/' && sys::Platform().slashStartsOption);
}

std::wstring Trim(const std::wstring& text) {
    const wchar_t* blanks = L" \t\r\n";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::wstring::npos) return std::wstring();
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// SECONDS of an option such as --wait=SECONDS: a whole number from 0 to
// most, in decimal digits only.
bool ParseSeconds(const std::wstring& text, std::uint64_t most, std::uint64_t& seconds) {
    if (text.empty() || text.size() > 20) return false;
    std::uint64_t value = 0;
    for (const wchar_t unit : text) {
        if (unit < L'0' || unit > L'9') return false;
        value = value * 10 + static_cast<std::uint64_t>(unit - L'0');
        if (value > most) return false;
    }
    seconds = value;
    return true;
}

std::uint32_t ClampMs(std::uint64_t ms) {
    // 0xFFFFFFFF would be the systems' "forever".
    return ms < 0xFFFFFFFE ? static_cast<std::uint32_t>(ms) : 0xFFFFFFFE;
}

// The same process instances, in the same order (both lists are sorted by pid).
bool SameProcesses(const std::vector<LockingProcess>& a, const std::vector<LockingProcess>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].pid != b[i].pid || a[i].creationTime != b[i].creationTime) return false;
    return true;
}

// A scan, and the processor time it took.
ScanResult TimedScan(const ScanTarget& target, std::uint64_t& costMs) {
    const std::uint64_t before = sys::ProcessorMs();
    ScanResult scan = sys::FindLockingProcesses(target);
    costMs = sys::ProcessorMs() - before;
    return scan;
}

// From here until it leaves scope, Ctrl+C ends the wait.
struct WaitScope {
    explicit WaitScope(const ScanTarget& target) { sys::BeginWait(target); }
    WaitScope(const WaitScope&) = delete;
    WaitScope& operator=(const WaitScope&) = delete;
    ~WaitScope() { sys::EndWait(); }
};

std::wstring Count(std::uint64_t count, const wchar_t* one, const wchar_t* many) {
    return std::to_wstring(count) + L" " + (count == 1 ? one : many);
}

// The arguments read into options. Nothing when the run ends with reading
// them (usage, help, version, a command-line error); exitCode is then set.
std::optional<RunOptions> ReadArguments(const std::vector<std::wstring>& args, int& exitCode) {
    exitCode = 1;
    if (args.size() < 2) {
        PrintUsage();
        return std::nullopt;
    }
    RunOptions options;
    std::wstring yesArg; // the last --yes or -y, as typed
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::wstring& arg = args[i];
        if (arg == L"-h" || arg == L"--help" ||
            (arg == L"/?" && sys::Platform().slashStartsOption)) {
            PrintUsage();
            exitCode = 0;
            return std::nullopt;
        }
        if (arg == L"--version") {
            Out(std::wstring(kProgramName) + L" " + kProgramVersion);
            exitCode = 0;
            return std::nullopt;
        }
        if (arg == L"-l" || arg == L"--list") {
            options.listOnly = true;
        } else if (arg == L"-y" || arg == L"--yes") {
            options.assumeYes = true;
            yesArg = arg;
        } else if (arg == L"--wait" || arg.rfind(L"--wait=", 0) == 0) {
            options.waitLimited = arg.size() > 6;
            if (options.waitLimited &&
                !ParseSeconds(arg.substr(7), kMostWaitSeconds, options.waitSeconds)) {
                Err(L"Invalid number of seconds: " + arg);
                PrintUsage();
                return std::nullopt;
            }
            options.waitArg = arg;
        } else if (arg == L"-g" || arg == L"--gentle" || arg.rfind(L"--gentle=", 0) == 0) {
            options.gentleSeconds = 10;
            if (arg.size() > 8 &&
                !ParseSeconds(arg.substr(9), kMostGentleSeconds, options.gentleSeconds)) {
                Err(L"Invalid number of seconds: " + arg);
                PrintUsage();
                return std::nullopt;
            }
            options.gentleArg = arg;
        } else if (arg == L"--json") {
            options.json = true;
        } else if (IsOption(arg)) {
            Err(L"Unknown option: " + arg);
            PrintUsage();
            return std::nullopt;
        } else if (!options.targetArg.empty()) {
            Err(L"Only one target path is allowed.");
            PrintUsage();
            return std::nullopt;
        } else {
            options.targetArg = arg;
        }
    }
    // Waiting and ending are different requests.
    const std::wstring& ending = options.assumeYes ? yesArg : options.gentleArg;
    if (!options.waitArg.empty() && !ending.empty()) {
        Err(L"Cannot combine " + options.waitArg + L" with " + ending);
        PrintUsage();
        return std::nullopt;
    }
    if (options.targetArg.empty()) {
        PrintUsage();
        return std::nullopt;
    }
    return options;
}

std::uint32_t GentleWaitMs(const RunOptions& options) {
    return ClampMs(options.gentleSeconds * 1000);
}

// What the last scan of a run that ended or waited for the holders found.
void PrintLastScan(const ScanResult& lastScan) {
    if (lastScan.processes.empty()) {
        Out(L"Unlocked.");
    } else {
        Err(L"Still locked by:");
        PrintProcesses(lastScan.processes);
    }
    PrintUnexamined(lastScan);
}

// The exit code of a run that ended the holders, from the second scan.
int EndingExitCode(const ScanResult& secondScan, bool anyFailed) {
    if (!secondScan.processes.empty()) return 2;
    return anyFailed ? 1 : 0;
}

// --json: the same run, told as one document. Without --yes it only lists:
// no question ever mixes into the document.
int RunJson(const ScanResult& scan, const ScanTarget& target, const RunOptions& options) {
    JsonDocument document = ScanDocument(scan);
    if (options.listOnly || !options.assumeYes) {
        WriteDocument(document);
        return 0;
    }
    const bool gentle = !options.gentleArg.empty();
    if (scan.processes.empty()) {
        const std::vector<Pid> none;
        AddEnding(document, none, none, nullptr, gentle ? &none : nullptr);
        WriteDocument(document);
        return 0;
    }
    const GentleEnding ending = gentle ? CloseThenEnd(scan.processes, GentleWaitMs(options), false)
                                       : GentleEnding{{}, EndProcesses(scan.processes, false)};
    const std::vector<Pid>& notEnded = ending.notEnded;
    std::vector<Pid> ended;
    for (const LockingProcess& process : scan.processes)
        if (std::find(notEnded.begin(), notEnded.end(), process.pid) == notEnded.end() &&
            std::find(ending.closed.begin(), ending.closed.end(), process.pid) ==
                ending.closed.end())
            ended.push_back(process.pid);
    const ScanResult secondScan = sys::FindLockingProcesses(target);
    AddEnding(document, ended, notEnded, &secondScan, gentle ? &ending.closed : nullptr);
    WriteDocument(document);
    return EndingExitCode(secondScan, !notEnded.empty());
}

// --wait: the first list, the wait, the outcome, as text or as one document.
int RunWait(const ScanResult& scan, const ScanTarget& target, const RunOptions& options,
            std::uint64_t scanCostMs) {
    if (!options.json) {
        if (scan.processes.empty()) Out(L"No locking processes found.");
        PrintProcesses(scan.processes);
        PrintUnexamined(scan);
    }
    const WaitResult result = scan.processes.empty()
                                  ? WaitResult{WaitOutcome::Unlocked, scan, 0}
                                  : WaitUntilFree(scan, target, options, scanCostMs, !options.json);
    if (options.json) {
        JsonDocument document = ScanDocument(scan);
        AddWaiting(document, result);
        WriteDocument(document);
    } else if (!scan.processes.empty()) {
        // Unlocked exactly when the last scan found nobody.
        PrintLastScan(result.lastScan);
    }
    return result.outcome == WaitOutcome::Unlocked ? 0 : 2;
}

} // namespace

std::wstring ImageName(const std::wstring& exePath) {
    const std::size_t slash = exePath.find_last_of(L"\\/");
    return slash == std::wstring::npos ? exePath : exePath.substr(slash + 1);
}

void PrintUsage() {
    Out(L"Usage:");
    Out(L"  " + std::wstring(sys::Platform().programName) +
        L" <file_or_folder_path> [--list|-l] [--yes|-y]");
    Out(L"");
    Out(L"Options:");
    Out(L"  --list, -l   List locking processes only");
    Out(L"  --yes, -y    Kill without confirmation");
    Out(L"  --wait[=SECONDS]   Kill nothing, wait until unlocked (at most SECONDS)");
    Out(L"  --gentle[=SECONDS], -g   Ask to close first, kill after SECONDS (10)");
    Out(L"  --json       Write the result as one JSON document");
    Out(L"  --version    Show the program name and version");
}

int RunLatchsweep(const std::vector<std::wstring>& args) {
    int exitCode = 1;
    const std::optional<RunOptions> options = ReadArguments(args, exitCode);
    if (!options) return exitCode;

    const std::optional<ScanTarget> target = sys::ResolveTarget(options->targetArg);
    if (!target) {
        Err(L"Path does not exist: " + options->targetArg);
        return 1;
    }

    std::uint64_t scanCostMs = 0;
    const ScanResult scan = TimedScan(*target, scanCostMs);
    if (!options->waitArg.empty()) return RunWait(scan, *target, *options, scanCostMs);
    if (options->json) return RunJson(scan, *target, *options);
    if (scan.processes.empty()) {
        Out(L"No locking processes found.");
        PrintUnexamined(scan);
        return 0;
    }
    PrintProcesses(scan.processes);
    PrintUnexamined(scan);
    if (options->listOnly) return 0;
    return ConfirmAndKill(scan.processes, *target, *options);
}

void PrintUnexamined(const ScanResult& scan) {
    // Advice to gain rights helps only a caller who lacks them; the count
    // itself stays in the JSON report.
    if (scan.notExamined > 0 && !sys::RunsWithFullRights())
        Err(Count(scan.notExamined, L"process", L"processes") +
            L" could not be examined with this account's rights; run as " +
            std::wstring(sys::Platform().fullRightsAccount) + L" to include " +
            (scan.notExamined == 1 ? L"it." : L"them."));
    if (scan.unreadHandles > 0)
        Err(Count(scan.unreadHandles, L"handle", L"handles") +
            L" did not answer in time and could not be examined; a process holding the "
            L"target through " +
            (scan.unreadHandles == 1 ? L"it" : L"them") + L" is not listed.");
}

void PrintProcesses(const std::vector<LockingProcess>& processes) {
    // A folder can be held through hundreds of thousands of paths: their lines
    // go out a block at a time, not one console call per piece of each.
    constexpr std::size_t kBlockUnits = 32 * 1024;
    constexpr std::wstring_view kLocks = L"  Locks: ";
    std::wstring block;
    block.reserve(2 * kBlockUnits);
    const auto line = [&block](std::wstring_view head, std::wstring_view text) {
        block.append(head).append(text).push_back(L'\n');
        if (block.size() < kBlockUnits) return;
        sys::WriteStdout(block);
        sys::FlushStdout();
        block.clear();
    };
    for (const LockingProcess& process : processes) {
        const std::wstring name = ImageName(process.exePath);
        line(L"Pid=", std::to_wstring(process.pid) + L" Name=" +
                          (name.empty() ? std::wstring(L"<unknown>") : name) + L" User=" +
                          (process.user.empty() ? std::wstring(L"<unknown>") : process.user));
        if (!process.exePath.empty()) line(L"  Exe: ", process.exePath);
        for (const std::wstring& path : process.lockedPaths)
            line(kLocks, path);
    }
    sys::WriteStdout(block);
    sys::FlushStdout();
}

bool ConfirmKill(std::uint64_t count, bool askFirst) {
    Out(L"");
    if (askFirst)
        Out(L"About to ask " + std::to_wstring(count) +
            L" processes to close, then kill those that remain, to unlock.");
    else
        Out(L"About to kill " + std::to_wstring(count) + L" processes to unlock.");
    sys::WriteStdout(L"Continue? (y/N): ");
    sys::FlushStdout();
    std::wstring answer;
    if (!sys::ReadStdinLine(answer)) return false;
    for (wchar_t& unit : answer)
        unit = FoldAscii(unit);
    answer = Trim(answer);
    return answer == L"y" || answer == L"yes";
}

WaitResult WaitUntilFree(const ScanResult& first, const ScanTarget& target,
                         const RunOptions& options, std::uint64_t firstScanCostMs, bool show) {
    const std::uint64_t start = sys::SteadyMs();
    const std::uint64_t limitMs = options.waitSeconds * 1000;
    const WaitScope waiting(target);
    WaitResult result{WaitOutcome::TimedOut, first, 0};
    std::uint64_t scanCostMs = firstScanCostMs;
    for (;;) {
        std::uint64_t leastMs = kPausePerScanCost * scanCostMs;
        if (leastMs < kShortestEarlyPauseMs) leastMs = kShortestEarlyPauseMs;
        std::uint64_t pauseMs = leastMs > kShortestPauseMs ? leastMs : kShortestPauseMs;
        result.waitedMs = sys::SteadyMs() - start;
        if (options.waitLimited) {
            if (result.waitedMs >= limitMs) return result;
            // The last scan comes at the end of the time. When a whole pause
            // and a least one no longer fit before it, this pause lasts until
            // then: no pause before a scan is cut below its least length but
            // one that the time given was too short for.
            const std::uint64_t left = limitMs - result.waitedMs;
            if (left < pauseMs + leastMs) pauseMs = left;
            if (leastMs > pauseMs) leastMs = pauseMs;
        }
        sys::FlushHeldOutput();
        if (!sys::PauseWait(ClampMs(leastMs), ClampMs(pauseMs))) {
            result.outcome = WaitOutcome::Interrupted;
            result.waitedMs = sys::SteadyMs() - start;
            return result;
        }
        ScanResult scan = TimedScan(target, scanCostMs);
        if (scan.processes.empty()) {
            result.outcome = WaitOutcome::Unlocked;
            result.waitedMs = sys::SteadyMs() - start;
            result.lastScan = std::move(scan);
            return result;
        }
        if (show && !SameProcesses(scan.processes, result.lastScan.processes))
            PrintProcesses(scan.processes);
        result.lastScan = std::move(scan);
    }
}

std::vector<Pid> EndProcesses(const std::vector<LockingProcess>& processes, bool announce) {
    std::vector<Pid> notEnded;
    for (const LockingProcess& process : processes) {
        if (announce) Out(L"Killing: Pid=" + std::to_wstring(process.pid));
        if (!Ended(sys::EndProcess(process, kKillWaitMs), process.pid, announce))
            notEnded.push_back(process.pid);
    }
    return notEnded;
}

bool KillProcesses(const std::vector<LockingProcess>& processes) {
    return !EndProcesses(processes, true).empty();
}

GentleEnding CloseThenEnd(const std::vector<LockingProcess>& processes, std::uint32_t closeWaitMs,
                          bool announce) {
    // Only a process held as the listed instance is asked or ended; one that
    // cannot be held fails as it would without asking.
    std::vector<sys::OpenedProcess> asked;
    std::vector<sys::OpenedProcess> notAsked;
    for (const LockingProcess& process : processes) {
        sys::OpenedProcess held = sys::OpenListedProcess(process);
        if (held.handle && sys::AskToClose(held)) {
            if (announce) Out(L"Closing: Pid=" + std::to_wstring(process.pid));
            asked.push_back(std::move(held));
        } else {
            notAsked.push_back(std::move(held));
        }
    }
    GentleEnding ending;
    const auto end = [&ending, announce](const sys::OpenedProcess& held) {
        if (announce) Out(L"Killing: Pid=" + std::to_wstring(held.pid));
        if (!Ended(sys::EndOpenedProcess(held, kKillWaitMs), held.pid, announce))
            ending.notEnded.push_back(held.pid);
    };
    // Those that cannot be asked do not wait for the others' time.
    for (const sys::OpenedProcess& held : notAsked)
        end(held);
    if (!asked.empty()) {
        sys::FlushHeldOutput();
        const std::vector<bool> exited = sys::WaitForExits(asked, closeWaitMs);
        for (std::size_t i = 0; i < asked.size(); ++i) {
            if (exited[i])
                ending.closed.push_back(asked[i].pid);
            else
                end(asked[i]);
        }
    }
    // In list order, as the pids were given.
    const auto byListOrder = [&processes](std::vector<Pid>& pids) {
        std::vector<Pid> ordered;
        for (const LockingProcess& process : processes)
            if (std::find(pids.begin(), pids.end(), process.pid) != pids.end())
                ordered.push_back(process.pid);
        pids = std::move(ordered);
    };
    byListOrder(ending.closed);
    byListOrder(ending.notEnded);
    return ending;
}

int ConfirmAndKill(const std::vector<LockingProcess>& processes, const ScanTarget& target,
                   const RunOptions& options) {
    const bool gentle = !options.gentleArg.empty();
    if (!options.assumeYes && !ConfirmKill(processes.size(), gentle)) {
        Out(L"Cancelled.");
        return 3;
    }
    const bool anyFailed =
        gentle ? !CloseThenEnd(processes, GentleWaitMs(options), true).notEnded.empty()
               : KillProcesses(processes);
    const ScanResult secondScan = sys::FindLockingProcesses(target);
    PrintLastScan(secondScan);
    return EndingExitCode(secondScan, anyFailed);
}
