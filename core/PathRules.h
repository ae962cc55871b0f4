// The one rule by which a candidate path hits the target, and the set of
// distinct paths a process holds. Paths compare as the system compares them:
// ignoring the case of A-Z where paths fold case (Windows), exactly where they
// do not (Linux). No other letter folds.
#pragma once

#include "core/Records.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Equal, or a prefix, as the platform compares paths: the case of A-Z ignored
// where paths fold case (Windows), every unit compared exactly where they do
// not (Linux, where the set of paths below is their one caller).
bool EqualsIgnoreCase(const std::wstring& a, const std::wstring& b);
bool StartsWithIgnoreCase(const std::wstring& text, const std::wstring& prefix);

// A file target: the same path. A folder target: inside it, or the folder
// itself spelled without its separator. The Windows scan's rule: the Linux
// scan judges what it finds by the kernel's objects, each held file's device,
// inode and the mount it was opened through (linux/Match.h).
bool PathMatchesTarget(const std::wstring& candidate, const ScanTarget& target);

// The distinct paths one process holds: first-seen order and letter case, how
// each is held, and an index by the hash of each path's folded form, so that
// each addition costs constant time and no path is stored twice.
struct PathSet {
    std::vector<std::wstring> ordered;
    std::vector<HoldKind> how;
    // Open addressing: a power-of-two number of slots, each 0 (free) or one
    // more than a place in ordered; at most half of them taken.
    std::vector<std::uint32_t> slots;
    // The hash of each path in ordered: compared before the paths are, and
    // kept for when the slots grow.
    std::vector<std::size_t> hashes;
};
// Adds the path unless the set has it; its place in ordered either way (the
// size of ordered when the set is full and it was not added).
std::size_t AddUniquePath(PathSet& paths, std::wstring path, HoldKind how = HoldKind::Open);
// Whether the set holds the path, in any letter case where paths fold case.
bool ContainsPath(const PathSet& paths, const std::wstring& path);
// Moves the paths into the record's lockedPaths and lockedHow.
void MovePathsInto(PathSet& paths, LockingProcess& record);

// The same set over the system's own bytes (Linux), compared exactly, kept
// as the record keeps them.
struct NativePathSet {
    NativePaths paths;
    std::vector<HoldKind> how;
    std::vector<std::uint32_t> slots;
    std::vector<std::size_t> hashes;
};
std::size_t AddUniqueNativePath(NativePathSet& paths, std::string_view path,
                                HoldKind how = HoldKind::Open);
// Moves the paths into the record's nativePaths and lockedHow.
void MoveNativePathsInto(NativePathSet& paths, LockingProcess& record);
std::string_view NativePathAt(const NativePaths& paths, std::size_t i);

// How many paths a record holds, in whichever form it keeps them.
std::size_t LockedPathCount(const LockingProcess& process);
// Puts a record's paths into lockedPaths, for code that changes them.
void WidenLockedPaths(LockingProcess& process);

// A-Z to a-z, every other unit unchanged, whatever the locale.
wchar_t FoldAscii(wchar_t unit);
// The form in which two paths compare equal exactly when the system takes them
// for the same spelling.
std::wstring FoldPath(const std::wstring& path);
