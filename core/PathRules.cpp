#include "core/PathRules.h"

#include "core/System.h"

#include <utility>

namespace {

// The form in which two paths compare equal exactly when the system takes them
// for the same spelling.
std::wstring FoldPath(const std::wstring& path) {
    if (!sys::Platform().foldCase) return path;
    std::wstring folded = path;
    for (wchar_t& unit : folded)
        unit = FoldAscii(unit);
    return folded;
}

bool SameUnit(wchar_t a, wchar_t b) {
    return sys::Platform().foldCase ? FoldAscii(a) == FoldAscii(b) : a == b;
}

} // namespace

wchar_t FoldAscii(wchar_t unit) {
    return (unit >= L'A' && unit <= L'Z') ? static_cast<wchar_t>(unit - L'A' + L'a') : unit;
}

bool EqualsIgnoreCase(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!SameUnit(a[i], b[i])) return false;
    return true;
}

bool StartsWithIgnoreCase(const std::wstring& text, const std::wstring& prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (!SameUnit(text[i], prefix[i])) return false;
    return true;
}

bool PathMatchesTarget(const std::wstring& candidate, const ScanTarget& target) {
    if (!target.isDirectory) return EqualsIgnoreCase(candidate, target.path);
    // Inside the folder, or the folder itself spelled without its separator.
    if (StartsWithIgnoreCase(candidate, target.path)) return true;
    return !target.path.empty() &&
           EqualsIgnoreCase(candidate, target.path.substr(0, target.path.size() - 1));
}

void AddUniquePath(PathSet& paths, const std::wstring& path, HoldKind how) {
    if (!paths.folded.insert(FoldPath(path)).second) return;
    paths.ordered.push_back(path);
    paths.how.push_back(how);
}

void MovePathsInto(PathSet& paths, LockingProcess& record) {
    record.lockedPaths = std::move(paths.ordered);
    record.lockedHow = std::move(paths.how);
    paths = PathSet();
}
