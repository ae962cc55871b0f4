#include "app/Run.h"

#include "os/Os.h"
#include "scan/PathRules.h"

#include <string>

namespace {

constexpr std::uint32_t kTerminateAccess =
    os::kProcessTerminate | os::kProcessQueryLimitedInformation | os::kSynchronize;
constexpr std::uint32_t kKillWaitMs = 3000;

void Out(const std::wstring& line) {
    os::WriteStdout(line);
    os::WriteStdout(L"\n");
    os::FlushStdout();
}

void Err(const std::wstring& line) {
    os::WriteStderr(line);
    os::WriteStderr(L"\n");
    os::FlushStderr();
}

std::wstring DisplayName(const std::wstring& exePath) {
    const std::size_t slash = exePath.find_last_of(L"\\/");
    const std::wstring name = slash == std::wstring::npos ? exePath : exePath.substr(slash + 1);
    return name.empty() ? L"<unknown>" : name;
}

bool IsOption(const std::wstring& arg) {
    if (arg.empty()) return false;
    return arg[0] == L'-' || (arg[0] == L'/' && os::Platform().slashStartsOption);
}

// Minutes can pass between the list and the answer, and a pid can be reused
// meanwhile: only the instance that was listed is ended.
bool IsListedInstance(os::Handle process, const LockingProcess& listed) {
    std::uint64_t creationTime = 0, exitTime = 0, kernelTime = 0, userTime = 0;
    return os::GetProcessTimes(process, &creationTime, &exitTime, &kernelTime, &userTime) &&
           creationTime == listed.creationTime;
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
    Out(L"  " + std::wstring(os::Platform().programName) +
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
            (arg == L"/?" && os::Platform().slashStartsOption)) {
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

    const ScanTarget target = ResolveTarget(options.targetArg);
    if (os::GetFileAttributesW(target.path.c_str()) == os::kInvalidFileAttributes) {
        Err(L"Path does not exist: " + options.targetArg);
        return 1;
    }

    const std::vector<LockingProcess> processes = FindLockingProcesses(target);
    if (processes.empty()) {
        Out(L"No locking processes found.");
        return 0;
    }
    PrintProcesses(processes);
    if (options.listOnly) return 0;
    return ConfirmAndKill(processes, target, options.assumeYes);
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
    os::WriteStdout(L"Continue? (y/N): ");
    os::FlushStdout();
    std::wstring answer;
    if (!os::ReadStdinLine(answer)) return false;
    for (wchar_t& unit : answer)
        unit = FoldAscii(unit);
    answer = Trim(answer);
    return answer == L"y" || answer == L"yes";
}

bool KillProcesses(const std::vector<LockingProcess>& processes) {
    bool anyFailed = false;
    for (const LockingProcess& process : processes) {
        Out(L"Killing: Pid=" + std::to_wstring(process.pid));
        bool ended = false;
        const os::Handle handle = os::OpenProcess(kTerminateAccess, false, process.pid);
        if (handle != 0) {
            if (IsListedInstance(handle, process) && os::TerminateProcess(handle, 1))
                ended = os::WaitForSingleObject(handle, kKillWaitMs) == os::kWaitObject0;
            os::CloseHandle(handle);
        }
        if (!ended) {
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
    const std::vector<LockingProcess> remaining = FindLockingProcesses(target);
    if (remaining.empty()) {
        Out(L"Unlocked.");
        return anyFailed ? 1 : 0;
    }
    Err(L"Still locked by:");
    PrintProcesses(remaining);
    return 2;
}
