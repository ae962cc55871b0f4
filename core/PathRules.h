// The one rule by which a candidate path hits the target, and the set of
// distinct paths a process holds. Paths compare as the system compares them:
// ignoring the case of A-Z where paths fold case (Windows), exactly where they
// do not (Linux). No other letter folds.
#pragma once

#include "core/Records.h"

#include <string>
#include <unordered_set>
#include <vector>

bool EqualsIgnoreCase(const std::wstring& a, const std::wstring& b);
bool StartsWithIgnoreCase(const std::wstring& text, const std::wstring& prefix);

// A file target: the same path. A folder target: inside it, or the folder
// itself spelled without its separator.
bool PathMatchesTarget(const std::wstring& candidate, const ScanTarget& target);

// The distinct paths one process holds: first-seen order and letter case, how
// each is held, and an index of the folded forms so that each addition costs
// constant time.
struct PathSet {
    std::vector<std::wstring> ordered;
    std::vector<HoldKind> how;
    std::unordered_set<std::wstring> folded;
};
void AddUniquePath(PathSet& paths, const std::wstring& path, HoldKind how = HoldKind::Open);
// Moves the paths into the record's lockedPaths and lockedHow.
void MovePathsInto(PathSet& paths, LockingProcess& record);

// A-Z to a-z, every other unit unchanged, whatever the locale.
wchar_t FoldAscii(wchar_t unit);
