// The target on Windows: resolved as held files are reported (windows/Paths.cpp),
// and only when it exists.
#include "core/System.h"

#include "windows/Paths.h"
#include "windows/WinApi.h"

#include <optional>
#include <string>

namespace sys {

std::optional<ScanTarget> ResolveTarget(const std::wstring& typed, bool* unanswered) {
    if (unanswered != nullptr) *unanswered = false;
    ScanTarget target = winsys::ResolvePath(typed);
    if (win::GetFileAttributesW(target.path.c_str()) == win::kInvalidFileAttributes)
        return std::nullopt;
    return target;
}

// An open that shares nothing fails while any other handle with access to
// the file's data is open, whoever holds it.
bool HeldOutOfSight(const ScanTarget& target) {
    if (target.isDirectory) return false;
    const win::ScopedHandle file(win::CreateFileW(target.path.c_str(), win::kGenericRead,
                                                  win::kFileShareNone, win::kOpenExisting, 0));
    return !file && win::GetLastError() == win::kErrorSharingViolation;
}

} // namespace sys
