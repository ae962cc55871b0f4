#include "windows/Modules.h"

#include "windows/NtNames.h"
#include "windows/Paths.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

namespace winsys {

namespace {
constexpr std::uint32_t kMaxModules = 2048;
// The regions of one address space examined at most. A process has some
// hundreds to some thousands; the walk of a larger one stops here.
constexpr std::uint32_t kMaxRegions = 65536;

// What the check adds to the paths of one process: each file once, under the
// first name that shows it.
struct HeldFiles {
    const ScanTarget& target;
    NameCache& names;
    StallGuard& guard;
    PathSet& paths;
    std::unordered_set<std::wstring> finalPaths; // folded
    std::vector<std::uint64_t> nameRoom;         // for MappedFileName
};

// Adds the file mapped at the address under the name the system gives for
// it now, when its final form (or the name itself, when that cannot be had)
// is the target or lies in it. For an image, returns the size its file's
// header gives (0 when unknown).
std::uint64_t AddMappingAt(win::Handle process, win::Address address, bool image, HeldFiles& held) {
    const std::wstring name = MappedFileName(process, address, held.nameRoom);
    const std::wstring device = name.empty() ? name : PathFromDeviceName(held.names, name);
    if (device.empty()) return 0;
    const std::wstring path = GetFullPath(device);
    const KnownName known = LearnName(held.names, held.guard, path, held.target, image);
    const std::wstring& compared = known.finalPath.empty() ? path : known.finalPath;
    if ((PathMatchesTarget(compared, held.target) || IsTargetFile(known.identity, held.target)) &&
        !ContainsPath(held.paths, compared) && held.finalPaths.insert(FoldPath(compared)).second)
        AddUniquePath(held.paths, path, HoldKind::Mapped);
    return known.imageSize;
}

// Where the walk goes on after the first region of an image: past the whole
// image when the system confirms that the last byte its file's header
// promises still lies in that allocation. An allocation is one range, so
// every region between belongs to it and has nothing else to name; when the
// file has another size than the image (replaced since), the walk simply
// goes on region by region.
win::Address PastImage(win::Handle process, const win::MemoryBasicInformation& first,
                       std::uint64_t size) {
    const win::Address next = first.BaseAddress + first.RegionSize;
    const win::Address last = first.AllocationBase + size - 1;
    if (size == 0 || last < next || last < first.AllocationBase) return next;
    win::MemoryBasicInformation region;
    if (win::VirtualQueryEx(process, last, &region, sizeof region) < sizeof region ||
        region.AllocationBase != first.AllocationBase || region.State == win::kMemFree ||
        region.BaseAddress + region.RegionSize <= last)
        return next;
    return region.BaseAddress + region.RegionSize;
}

// Every view of a file and every image in the address space: each named
// once, at the start of its allocation. False when not one region could be
// read.
bool AddMappedFiles(win::Handle process, HeldFiles& held) {
    win::Address address = 0;
    bool named = false;
    win::Address lastNamed = 0;
    for (std::uint32_t i = 0; i < kMaxRegions; ++i) {
        win::MemoryBasicInformation region;
        if (win::VirtualQueryEx(process, address, &region, sizeof region) < sizeof region)
            return i > 0;
        const bool fromFile = region.Type == win::kMemMapped || region.Type == win::kMemImage;
        win::Address next = region.BaseAddress + region.RegionSize;
        if (fromFile && region.State != win::kMemFree &&
            (!named || region.AllocationBase != lastNamed)) {
            named = true;
            lastNamed = region.AllocationBase;
            const bool image = region.Type == win::kMemImage;
            const std::uint64_t size = AddMappingAt(process, region.AllocationBase, image, held);
            if (image && region.BaseAddress == region.AllocationBase && next > address)
                next = PastImage(process, region, size);
        }
        // A region that does not lead on ends the walk.
        if (next <= address) return true;
        address = next;
    }
    return true;
}

// The images of the loaded modules, each named by its mapping at the
// module's base.
void AddLoadedModules(win::Handle process, HeldFiles& held) {
    const std::unique_ptr<win::Module[]> modules(new win::Module[kMaxModules]);
    std::uint32_t needed = 0;
    if (!win::K32EnumProcessModules(process, modules.get(),
                                    kMaxModules * static_cast<std::uint32_t>(sizeof(win::Module)),
                                    &needed))
        return;
    const std::uint32_t count = std::min<std::uint32_t>(
        needed / static_cast<std::uint32_t>(sizeof(win::Module)), kMaxModules);
    for (std::uint32_t i = 0; i < count; ++i)
        AddMappingAt(process, static_cast<win::Address>(modules[i]), true, held);
}

} // namespace

void AddModuleLocks(win::Handle process, bool readsMemory, const ScanTarget& target,
                    NameCache& names, StallGuard& guard, PathSet& lockedPaths) {
    HeldFiles held{target, names, guard, lockedPaths, {}, {}};
    if (!AddMappedFiles(process, held) && readsMemory) AddLoadedModules(process, held);
}

} // namespace winsys
