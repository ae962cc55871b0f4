#include "windows/Modules.h"

#include "windows/Paths.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>

namespace winsys {

namespace {
constexpr std::uint32_t kMaxModules = 2048;
// Most names fit in MAX_PATH units. A name that fills that buffer may have
// been cut, and is read again into one of the longest path the system knows:
// a module started from a long path must not arrive cut short, or it matches
// nothing.
constexpr std::uint32_t kShortNameUnits = 260;
constexpr std::uint32_t kLongNameUnits = 32768;
// The regions of one address space examined at most. A process has some
// hundreds to some thousands; the walk of a larger one stops here.
constexpr std::uint32_t kMaxRegions = 65536;

// A name read by a call that cuts it to the buffer it is given (the loader's
// name of a module, the name of a mapped file). The long buffer is made when
// a name needs it, once for the whole process.
template <typename Query> std::wstring ReadName(Query query, std::unique_ptr<wchar_t[]>& longName) {
    wchar_t shortName[kShortNameUnits];
    const std::uint32_t length = query(shortName, kShortNameUnits);
    if (length < kShortNameUnits - 1) return std::wstring(shortName, length);
    if (!longName) longName.reset(new wchar_t[kLongNameUnits]);
    const std::uint32_t longLength = query(longName.get(), kLongNameUnits);
    return std::wstring(longName.get(), std::min(longLength, kLongNameUnits));
}

// What the check adds to the paths of one process: each file once, under the
// first name that shows it.
struct HeldFiles {
    PathSet& paths;
    std::unordered_set<std::wstring> finalPaths; // folded
    std::unique_ptr<wchar_t[]> longName;
};

// Adds the file under its name as the process has it, when its final form
// (or the name itself, when that cannot be had) is the target or lies in it.
void AddWhenHeld(const std::wstring& name, const ScanTarget& target, NameCache& names,
                 HeldFiles& held) {
    const std::wstring path = GetFullPath(name);
    const KnownName& known = LearnName(names, path, target);
    const std::wstring& compared = known.finalPath.empty() ? path : known.finalPath;
    if (!PathMatchesTarget(compared, target) && !IsTargetFile(known.identity, target)) return;
    if (ContainsPath(held.paths, compared) || !held.finalPaths.insert(FoldPath(compared)).second)
        return;
    AddUniquePath(held.paths, path, HoldKind::Mapped);
}

void AddLoadedModules(win::Handle process, const ScanTarget& target, NameCache& names,
                      HeldFiles& held) {
    const std::unique_ptr<win::Module[]> modules(new win::Module[kMaxModules]);
    std::uint32_t needed = 0;
    if (!win::K32EnumProcessModules(process, modules.get(),
                                    kMaxModules * static_cast<std::uint32_t>(sizeof(win::Module)),
                                    &needed))
        return;
    const std::uint32_t count = std::min<std::uint32_t>(
        needed / static_cast<std::uint32_t>(sizeof(win::Module)), kMaxModules);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::wstring name = ReadName(
            [&](wchar_t* buffer, std::uint32_t units) {
                return win::K32GetModuleFileNameExW(process, modules[i], buffer, units);
            },
            held.longName);
        if (!name.empty()) AddWhenHeld(name, target, names, held);
    }
}

// Every view of a file and every image in the address space, also those that
// no handle and no module list shows: the name of each is read once, at the
// start of its allocation.
void AddMappedFiles(win::Handle process, const ScanTarget& target, NameCache& names,
                    HeldFiles& held) {
    win::Address address = 0;
    bool read = false;
    win::Address lastRead = 0;
    for (std::uint32_t i = 0; i < kMaxRegions; ++i) {
        win::MemoryBasicInformation region;
        if (win::VirtualQueryEx(process, address, &region, sizeof region) < sizeof region) return;
        const bool fromFile = region.Type == win::kMemMapped || region.Type == win::kMemImage;
        if (fromFile && region.State != win::kMemFree &&
            (!read || region.AllocationBase != lastRead)) {
            read = true;
            lastRead = region.AllocationBase;
            const std::wstring name = ReadName(
                [&](wchar_t* buffer, std::uint32_t units) {
                    return win::K32GetMappedFileNameW(process, region.AllocationBase, buffer,
                                                      units);
                },
                held.longName);
            const std::wstring path = name.empty() ? name : PathFromDeviceName(names, name);
            if (!path.empty()) AddWhenHeld(path, target, names, held);
        }
        // A region that does not lead on ends the walk.
        const win::Address next = region.BaseAddress + region.RegionSize;
        if (next <= address) return;
        address = next;
    }
}

} // namespace

void AddModuleLocks(win::Handle process, const ScanTarget& target, NameCache& names,
                    PathSet& lockedPaths) {
    HeldFiles held{lockedPaths, {}, nullptr};
    AddLoadedModules(process, target, names, held);
    AddMappedFiles(process, target, names, held);
}

} // namespace winsys
