// How paths are made absolute, how the target is resolved, how the path behind
// a handle is read, and the one rule by which a candidate hits the target.
#pragma once

#include "os/Os.h"
#include "scan/Scan.h"

#include <string>
#include <unordered_set>
#include <vector>

std::wstring GetFullPath(const std::wstring& path);
ScanTarget ResolveTarget(const std::wstring& typed);
std::wstring GetFinalPathFromHandle(os::Handle file);

// Compare as the system compares paths: ignoring the case of A-Z where paths
// fold case (Windows), exactly where they do not (Linux). No other letter folds.
bool EqualsIgnoreCase(const std::wstring& a, const std::wstring& b);
bool StartsWithIgnoreCase(const std::wstring& text, const std::wstring& prefix);

bool PathMatchesTarget(const std::wstring& candidate, const ScanTarget& target);

// The distinct paths one process holds: first-seen order and letter case, with
// an index of the folded forms so that each addition costs constant time.
struct PathSet {
    std::vector<std::wstring> ordered;
    std::unordered_set<std::wstring> folded;
};
void AddUniquePath(PathSet& paths, const std::wstring& path);

// A-Z to a-z, every other unit unchanged, whatever the locale.
wchar_t FoldAscii(wchar_t unit);
