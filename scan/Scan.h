// Lock discovery: which processes hold a path, or anything inside a folder.
#pragma once

#include "os/Os.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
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

// A zero-filled byte buffer. Its pages come from calloc, which hands out
// fresh zero pages without touching them: the large first offer costs only
// what the system writes into it.
struct FreeBytes {
    void operator()(std::uint8_t* bytes) const { std::free(bytes); }
};
struct SnapshotBuffer {
    std::unique_ptr<std::uint8_t, FreeBytes> bytes;
    std::size_t size = 0;
};

// The system handle snapshot, or nothing when it cannot be taken.
std::optional<SnapshotBuffer> QueryHandleSnapshot();
