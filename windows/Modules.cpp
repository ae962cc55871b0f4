#include "windows/Modules.h"

#include "windows/Paths.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace {
constexpr std::uint32_t kMaxModules = 2048;
// The longest path the system knows: a module started from a long path must
// not arrive cut short, or it matches nothing.
constexpr std::uint32_t kModuleNameUnits = 32768;
} // namespace

void AddModuleLocks(win::Handle process, const ScanTarget& target, PathSet& lockedPaths) {
    std::vector<win::Module> modules(kMaxModules);
    std::uint32_t needed = 0;
    if (!win::K32EnumProcessModules(process, modules.data(),
                                    kMaxModules * static_cast<std::uint32_t>(sizeof(win::Module)),
                                    &needed))
        return;
    const std::uint32_t count = std::min<std::uint32_t>(
        needed / static_cast<std::uint32_t>(sizeof(win::Module)), kMaxModules);
    const std::unique_ptr<wchar_t[]> name(new wchar_t[kModuleNameUnits]);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t length =
            win::K32GetModuleFileNameExW(process, modules[i], name.get(), kModuleNameUnits);
        if (length == 0) continue;
        const std::wstring path =
            GetFullPath(std::wstring(name.get(), std::min(length, kModuleNameUnits)));
        if (PathMatchesTarget(path, target)) AddUniquePath(lockedPaths, path, HoldKind::Mapped);
    }
}
