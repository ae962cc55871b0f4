// The Windows answers to the run's questions that are not the scan itself:
// the target resolved, and ending a listed process.
#include "core/System.h"

#include "windows/Paths.h"
#include "windows/WinApi.h"

#include <string>

namespace sys {

namespace {

constexpr std::uint32_t kTerminateAccess =
    win::kProcessTerminate | win::kProcessQueryLimitedInformation | win::kSynchronize;

// Minutes can pass between the list and the answer, and a pid can be reused
// meanwhile: only the instance that was listed is ended. A process whose
// creation time was not read when it was listed cannot be told apart from a
// newcomer, and is left alone.
bool IsListedInstance(win::Handle process, const LockingProcess& listed) {
    std::uint64_t creationTime = 0, exitTime = 0, kernelTime = 0, userTime = 0;
    return listed.creationTime != 0 &&
           win::GetProcessTimes(process, &creationTime, &exitTime, &kernelTime, &userTime) &&
           creationTime == listed.creationTime;
}

// Ending a process that the system marks critical stops the machine at once.
// When the mark cannot be read, the process counts as not marked.
bool IsCritical(win::Handle process) {
    std::uint32_t breakOnTermination = 0;
    std::uint32_t returned = 0;
    return win::NtQueryInformationProcess(process, win::kProcessBreakOnTermination,
                                          &breakOnTermination, sizeof breakOnTermination,
                                          &returned) == win::kStatusSuccess &&
           breakOnTermination != 0;
}

} // namespace

std::optional<ScanTarget> ResolveTarget(const std::wstring& typed) {
    ScanTarget target = ::ResolveTarget(typed);
    if (win::GetFileAttributesW(target.path.c_str()) == win::kInvalidFileAttributes)
        return std::nullopt;
    return target;
}

bool EndProcess(const LockingProcess& process, std::uint32_t waitMs) {
    const win::ScopedHandle handle(win::OpenProcess(kTerminateAccess, false, process.pid));
    if (!handle || !IsListedInstance(handle.value, process)) return false;
    if (IsCritical(handle.value)) {
        WriteStderr(L"Pid=" + std::to_wstring(process.pid) +
                    L" is a critical system process: ending it would stop the machine.\n");
        FlushStderr();
        return false;
    }
    if (!win::TerminateProcess(handle.value, 1)) return false;
    return win::WaitForSingleObject(handle.value, waitMs) == win::kWaitObject0;
}

} // namespace sys
