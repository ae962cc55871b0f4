/*
 * Decides when two paths count as the same and whether a path falls under the scan target, and
 * collects distinct paths in first-seen order. A set is a hash table beside parallel arrays: a
 * slot holds a path's place plus one, zero marks it free, and the path, its hash and its HoldKind
 * share that place. Adding makes room, hashes, probes for a slot and appends only when that slot
 * is free. Wide paths compare by the platform's case rule, native ones byte for byte. A filled set
 * is then moved into a LockingProcess and left empty.
 */
#include "core/PathRules.h"

#include "core/System.h"

#include <utility>

namespace {

// A hash of the form in which two paths compare equal exactly when the system
// takes them for the same spelling (FNV-1a over the folded units).
std::size_t FoldedHash(const std::wstring& path) {
    // Must fold just as EqualsIgnoreCase does: SlotOf compares hashes first, so two equal paths
    // with different hashes would both be stored.
    const bool fold = sys::Platform().foldCase;
    std::uint64_t hash = 14695981039346656037ull;
    for (const wchar_t unit : path) {
        hash ^= static_cast<std::uint32_t>(fold ? FoldAscii(unit) : unit);
        hash *= 1099511628211ull;
    }
    // Slots are picked by the low bits alone; mixing in the high half lets it count too.
    return static_cast<std::size_t>(hash ^ (hash >> 32));
}

bool SameUnit(bool fold, wchar_t a, wchar_t b) {
    return fold ? FoldAscii(a) == FoldAscii(b) : a == b;
}

// The slot that holds the path whose hash is given (same(place) tells
// whether the path at a place in first-seen order is it), or the free slot
// where it would go.
template <typename Same>
std::size_t SlotOf(const std::vector<std::uint32_t>& slots, const std::vector<std::size_t>& hashes,
                   std::size_t hash, Same same) {
    // The mask works only for a power of two, which MakeRoom keeps: 16 slots give mask 15, so hash
    // 35 starts at slot 3. An empty table must not get here, as the mask would wrap round.
    const std::size_t mask = slots.size() - 1;
    std::size_t at = hash & mask;
    // Ends because at least half the slots stay free. Paths are never removed one by one, so a
    // free slot proves the path absent.
    while (slots[at] != 0) {
        const std::size_t place = slots[at] - 1;
        if (hashes[place] == hash && same(place)) break;
        at = (at + 1) & mask;
    }
    return at;
}

std::size_t SlotOf(const PathSet& paths, const std::wstring& path, std::size_t hash) {
    return SlotOf(paths.slots, paths.hashes, hash,
                  [&](std::size_t place) { return EqualsIgnoreCase(paths.ordered[place], path); });
}

// Room for one more of count paths: at most half the slots taken, twice as
// many slots otherwise, every path placed anew.
void MakeRoom(std::vector<std::uint32_t>& slots, const std::vector<std::size_t>& hashes,
              std::size_t count) {
    // With 16 slots an eighth path still fits (2 * 8 = 16); the ninth makes it 32 slots.
    if (2 * (count + 1) <= slots.size()) return;
    std::vector<std::uint32_t> grown(slots.empty() ? 16 : 2 * slots.size(), 0);
    const std::size_t mask = grown.size() - 1;
    // The kept hashes are enough here: the paths are known to be distinct, so none is compared
    // again.
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t at = hashes[i] & mask;
        while (grown[at] != 0)
            at = (at + 1) & mask;
        grown[at] = static_cast<std::uint32_t>(i + 1);
    }
    slots = std::move(grown);
}

std::size_t BytesHash(std::string_view bytes) {
    std::uint64_t hash = 14695981039346656037ull;
    for (const char byte : bytes) {
        // Without the cast, a byte above 0x7F would be sign-extended where char is signed.
        hash ^= static_cast<unsigned char>(byte);
        hash *= 1099511628211ull;
    }
    return static_cast<std::size_t>(hash ^ (hash >> 32));
}

} // namespace

// Letters beyond A to Z stay as they are, so paths that differ in the case of an accented letter
// remain different.
wchar_t FoldAscii(wchar_t unit) {
    return (unit >= L'A' && unit <= L'Z') ? static_cast<wchar_t>(unit - L'A' + L'a') : unit;
}

std::wstring FoldPath(const std::wstring& path) {
    if (!sys::Platform().foldCase) return path;
    std::wstring folded = path;
    for (wchar_t& unit : folded)
        unit = FoldAscii(unit);
    return folded;
}

bool EqualsIgnoreCase(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) return false;
    const bool fold = sys::Platform().foldCase;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!SameUnit(fold, a[i], b[i])) return false;
    return true;
}

bool StartsWithIgnoreCase(const std::wstring& text, const std::wstring& prefix) {
    if (text.size() < prefix.size()) return false;
    const bool fold = sys::Platform().foldCase;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (!SameUnit(fold, text[i], prefix[i])) return false;
    return true;
}

bool PathMatchesTarget(const std::wstring& candidate, const ScanTarget& target) {
    if (!target.isDirectory) return EqualsIgnoreCase(candidate, target.path);
    // Inside the folder, or the folder itself spelled without its separator.
    if (StartsWithIgnoreCase(candidate, target.path)) return true;
    return !target.path.empty() &&
           EqualsIgnoreCase(candidate, target.path.substr(0, target.path.size() - 1));
}

// Returns the path's place; a path already present keeps its first HoldKind. A full set returns
// its size, which is no valid place.
std::size_t AddUniquePath(PathSet& paths, std::wstring path, HoldKind how) {
    if (paths.ordered.size() >= UINT32_MAX - 1) return paths.ordered.size();
    // Comes before the probe, since growing moves the slots and an empty table cannot be probed.
    MakeRoom(paths.slots, paths.hashes, paths.ordered.size());
    const std::size_t hash = FoldedHash(path);
    const std::size_t at = SlotOf(paths, path, hash);
    if (paths.slots[at] != 0) return paths.slots[at] - 1;
    paths.slots[at] = static_cast<std::uint32_t>(paths.ordered.size() + 1);
    paths.ordered.push_back(std::move(path));
    paths.how.push_back(how);
    paths.hashes.push_back(hash);
    return paths.ordered.size() - 1;
}

bool ContainsPath(const PathSet& paths, const std::wstring& path) {
    return !paths.slots.empty() && paths.slots[SlotOf(paths, path, FoldedHash(path))] != 0;
}

void MovePathsInto(PathSet& paths, LockingProcess& record) {
    record.lockedPaths = std::move(paths.ordered);
    record.lockedHow = std::move(paths.how);
    paths = PathSet();
}

// Each end is one past its path's last byte: "ab" and "cde" give ends 2 and 5, so place 1 spans
// bytes 2 to 4. The view lasts only while the bytes are unchanged.
std::string_view NativePathAt(const NativePaths& paths, std::size_t i) {
    const std::size_t begin = i == 0 ? 0 : paths.ends[i - 1];
    return std::string_view(paths.bytes).substr(begin, paths.ends[i] - begin);
}

std::size_t AddUniqueNativePath(NativePathSet& paths, std::string_view path, HoldKind how) {
    const std::size_t count = paths.paths.ends.size();
    // Ends are stored in 32 bits, so the total of bytes is limited as well as the number of paths.
    if (count >= UINT32_MAX - 1 || paths.paths.bytes.size() + path.size() > UINT32_MAX)
        return count;
    MakeRoom(paths.slots, paths.hashes, count);
    const std::size_t hash = BytesHash(path);
    const std::size_t at = SlotOf(paths.slots, paths.hashes, hash, [&](std::size_t place) {
        return NativePathAt(paths.paths, place) == path;
    });
    if (paths.slots[at] != 0) return paths.slots[at] - 1;
    paths.slots[at] = static_cast<std::uint32_t>(count + 1);
    paths.paths.bytes.append(path);
    paths.paths.ends.push_back(static_cast<std::uint32_t>(paths.paths.bytes.size()));
    paths.how.push_back(how);
    paths.hashes.push_back(hash);
    return count;
}

void MoveNativePathsInto(NativePathSet& paths, LockingProcess& record) {
    // What the record keeps, it keeps for the whole run: no room to spare.
    paths.paths.bytes.shrink_to_fit();
    paths.paths.ends.shrink_to_fit();
    paths.how.shrink_to_fit();
    record.nativePaths = std::move(paths.paths);
    record.lockedHow = std::move(paths.how);
    paths = NativePathSet();
}

// Counts whichever form the record holds, wide or native, so it can be asked before or after
// WidenLockedPaths.
std::size_t LockedPathCount(const LockingProcess& process) {
    return process.lockedPaths.empty() ? process.nativePaths.ends.size()
                                       : process.lockedPaths.size();
}

// Keeps the order, so lockedHow still matches by place. The native form is dropped afterwards,
// which makes a second call do nothing.
void WidenLockedPaths(LockingProcess& process) {
    const std::size_t count = process.nativePaths.ends.size();
    if (count == 0) return;
    process.lockedPaths.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        process.lockedPaths.push_back(sys::WideFromNative(NativePathAt(process.nativePaths, i)));
    process.nativePaths = NativePaths();
}
