// The target on Windows: resolved as held files are reported (windows/Paths.cpp),
// and only when it exists.
#include "core/System.h"

#include "windows/Paths.h"
#include "windows/WinApi.h"

#include <optional>
#include <string>

namespace sys {

std::optional<ScanTarget> ResolveTarget(const std::wstring& typed) {
    ScanTarget target = winsys::ResolvePath(typed);
    if (win::GetFileAttributesW(target.path.c_str()) == win::kInvalidFileAttributes)
        return std::nullopt;
    return target;
}

} // namespace sys
