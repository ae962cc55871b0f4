#include "core/PathRules.h"

#include "core/System.h"

#include <utility>

namespace {

// A hash of the form in which two paths compare equal exactly when the system
// takes them for the same spelling (FNV-1a over the folded units).
std::size_t FoldedHash(const std::wstring& path) {
    const bool fold = sys::Platform().foldCase;
    std::uint64_t hash = 14695981039346656037ull;
    for (const wchar_t unit : path) {
        hash ^= static_cast<std::uint32_t>(fold ? FoldAscii(unit) : unit);
        hash *= 1099511628211ull;
    }
    return static_cast<std::size_t>(hash ^ (hash >> 32));
}

bool SameUnit(bool fold, wchar_t a, wchar_t b) {
    return fold ? FoldAscii(a) == FoldAscii(b) : a == b;
}

// The slot that holds the path (whose hash is given), or the free slot where
// it would go.
std::size_t SlotOf(const PathSet& paths, const std::wstring& path, std::size_t hash) {
    const std::size_t mask = paths.slots.size() - 1;
    std::size_t at = hash & mask;
    while (paths.slots[at] != 0) {
        const std::size_t place = paths.slots[at] - 1;
        if (paths.hashes[place] == hash && EqualsIgnoreCase(paths.ordered[place], path)) break;
        at = (at + 1) & mask;
    }
    return at;
}

} // namespace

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

std::size_t AddUniquePath(PathSet& paths, std::wstring path, HoldKind how) {
    if (paths.ordered.size() >= UINT32_MAX - 1) return paths.ordered.size();
    if (2 * (paths.ordered.size() + 1) > paths.slots.size()) {
        // Twice as many slots, every path placed anew.
        std::vector<std::uint32_t> slots(paths.slots.empty() ? 16 : 2 * paths.slots.size(), 0);
        const std::size_t mask = slots.size() - 1;
        for (std::size_t i = 0; i < paths.ordered.size(); ++i) {
            std::size_t at = paths.hashes[i] & mask;
            while (slots[at] != 0)
                at = (at + 1) & mask;
            slots[at] = static_cast<std::uint32_t>(i + 1);
        }
        paths.slots = std::move(slots);
    }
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
