#include "app/Run.h"

#include "core/PathRules.h"
#include "core/System.h"

#include <optional>
#include <string>

namespace {

constexpr std::uint32_t kKillWaitMs = 3000;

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

std::wstring DisplayName(const std::wstring& exePath) {
    const std::size_t slash = exePath.find_last_of(L"\\/");
    const std::wstring name = slash == std::wstring::npos ? exePath : exePath.substr(slash + 1);
    return name.empty() ? L"<unknown>" : name;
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

} // namespace

void PrintUsage() {
    Out(L"Usage:");
    Out(L"  " + std::wstring(sys::Platform().programName) +
        L" <file_or_folder_path> [--list|-l] [--yes|-y]");
    Out(L"");
    Out(L"Options:");
    Out(L"  --list, -l   List locking processes only");
    Out(L"  --yes, -y    Kill without confirmation");
}

int RunLatchsweep(const std::vector<std::wstring>& args) {
    if (args.size() < 2) {
        PrintUsage();
        return 1;
    }
    RunOptions options;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::wstring& arg = args[i];
        if (arg == L"-h" || arg == L"--help" ||
            (arg == L"/?" && sys::Platform().slashStartsOption)) {
            PrintUsage();
            return 0;
        }
        if (arg == L"-l" || arg == L"--list") {
            options.listOnly = true;
        } else if (arg == L"-y" || arg == L"--yes") {
            options.assumeYes = true;
        } else if (IsOption(arg)) {
            Err(L"Unknown option: " + arg);
            PrintUsage();
            return 1;
        } else if (!options.targetArg.empty()) {
            Err(L"Only one target path is allowed.");
            PrintUsage();
            return 1;
        } else {
            options.targetArg = arg;
        }
    }
    if (options.targetArg.empty()) {
        PrintUsage();
        return 1;
    }

    const std::optional<ScanTarget> target = sys::ResolveTarget(options.targetArg);
    if (!target) {
        Err(L"Path does not exist: " + options.targetArg);
        return 1;
    }

    const std::vector<LockingProcess> processes = sys::FindLockingProcesses(*target).processes;
    if (processes.empty()) {
        Out(L"No locking processes found.");
        return 0;
    }
    PrintProcesses(processes);
    if (options.listOnly) return 0;
    return ConfirmAndKill(processes, *target, options.assumeYes);
}

void PrintProcesses(const std::vector<LockingProcess>& processes) {
    for (const LockingProcess& process : processes) {
        Out(L"Pid=" + std::to_wstring(process.pid) + L" Name=" + DisplayName(process.exePath) +
            L" User=" + (process.user.empty() ? std::wstring(L"<unknown>") : process.user));
        if (!process.exePath.empty()) Out(L"  Exe: " + process.exePath);
        for (const std::wstring& path : process.lockedPaths)
            Out(L"  Locks: " + path);
    }
}

bool ConfirmKill(std::uint64_t count) {
    Out(L"");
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

bool KillProcesses(const std::vector<LockingProcess>& processes) {
    bool anyFailed = false;
    for (const LockingProcess& process : processes) {
        Out(L"Killing: Pid=" + std::to_wstring(process.pid));
        if (!sys::EndProcess(process, kKillWaitMs)) {
            Err(L"Kill failed: Pid=" + std::to_wstring(process.pid));
            anyFailed = true;
        }
    }
    return anyFailed;
}

int ConfirmAndKill(const std::vector<LockingProcess>& processes, const ScanTarget& target,
                   bool assumeYes) {
    if (!assumeYes && !ConfirmKill(processes.size())) {
        Out(L"Cancelled.");
        return 3;
    }
    const bool anyFailed = KillProcesses(processes);
    const std::vector<LockingProcess> remaining = sys::FindLockingProcesses(target).processes;
    if (remaining.empty()) {
        Out(L"Unlocked.");
        return anyFailed ? 1 : 0;
    }
    Err(L"Still locked by:");
    PrintProcesses(remaining);
    return 2;
}
