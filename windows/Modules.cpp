#include "windows/Modules.h"

#include "windows/Paths.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

namespace {
constexpr std::uint32_t kMaxModules = 2048;
// Most names fit in MAX_PATH units. A name that fills that buffer may have
// been cut, and is read again into one of the longest path the system knows:
// a module started from a long path must not arrive cut short, or it matches
// nothing.
constexpr std::uint32_t kShortNameUnits = 260;
constexpr std::uint32_t kModuleNameUnits = 32768;

std::wstring ModuleName(win::Handle process, win::Module module,
                        std::unique_ptr<wchar_t[]>& longName) {
    wchar_t shortName[kShortNameUnits];
    const std::uint32_t length =
        win::K32GetModuleFileNameExW(process, module, shortName, kShortNameUnits);
    if (length < kShortNameUnits - 1) return std::wstring(shortName, length);
    if (!longName) longName.reset(new wchar_t[kModuleNameUnits]);
    const std::uint32_t longLength =
        win::K32GetModuleFileNameExW(process, module, longName.get(), kModuleNameUnits);
    return std::wstring(longName.get(), std::min(longLength, kModuleNameUnits));
}
} // namespace

void AddModuleLocks(win::Handle process, const ScanTarget& target, PathSet& lockedPaths) {
    const std::unique_ptr<win::Module[]> modules(new win::Module[kMaxModules]);
    std::uint32_t needed = 0;
    if (!win::K32EnumProcessModules(process, modules.get(),
                                    kMaxModules * static_cast<std::uint32_t>(sizeof(win::Module)),
                                    &needed))
        return;
    const std::uint32_t count = std::min<std::uint32_t>(
        needed / static_cast<std::uint32_t>(sizeof(win::Module)), kMaxModules);
    std::unique_ptr<wchar_t[]> longName; // made when a name needs it
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::wstring name = ModuleName(process, modules[i], longName);
        if (name.empty()) continue;
        const std::wstring path = GetFullPath(name);
        if (PathMatchesTarget(path, target)) AddUniquePath(lockedPaths, path, HoldKind::Mapped);
    }
}
