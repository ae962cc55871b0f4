// Lock discovery: which processes hold a path, or anything inside a folder.
#pragma once

#include "os/Os.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// One process that holds the target.
struct LockingProcess {
    os::Pid pid = 0;
    std::wstring exePath;                  // empty when it cannot be read
    std::wstring user;                     // empty when it cannot be read
    std::vector<std::wstring> lockedPaths; // distinct matching paths, first-seen order
    // When this instance started: a later process that reuses the pid is
    // told apart by it and never ended in this one's place. 0 when unknown.
    std::uint64_t creationTime = 0;
};

// The resolved target of one run.
struct ScanTarget {
    std::wstring path; // absolute; a folder's path ends with the separator
    bool isDirectory = false;
};

// Every process holding the target, sorted by pid. Empty also when no
// snapshot of the system's handles could be taken.
std::vector<LockingProcess> FindLockingProcesses(const ScanTarget& target);

// The system handle snapshot, or nothing when it cannot be taken.
std::optional<std::vector<std::uint8_t>> QueryHandleSnapshot();
