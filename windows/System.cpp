// The Windows answers to the run's questions that are not the scan itself:
// the target resolved, and ending a listed process.
#include "core/System.h"

#include "windows/Paths.h"
#include "windows/WinApi.h"

namespace sys {

namespace {

constexpr std::uint32_t kTerminateAccess =
    win::kProcessTerminate | win::kProcessQueryLimitedInformation | win::kSynchronize;

// Minutes can pass between the list and the answer, and a pid can be reused
// meanwhile: only the instance that was listed is ended.
bool IsListedInstance(win::Handle process, const LockingProcess& listed) {
    std::uint64_t creationTime = 0, exitTime = 0, kernelTime = 0, userTime = 0;
    return win::GetProcessTimes(process, &creationTime, &exitTime, &kernelTime, &userTime) &&
           creationTime == listed.creationTime;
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
    if (!win::TerminateProcess(handle.value, 1)) return false;
    return win::WaitForSingleObject(handle.value, waitMs) == win::kWaitObject0;
}

} // namespace sys
