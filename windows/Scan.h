// The Windows lock scan: the system handle snapshot and its walk, then the
// module check of every process (sys::FindLockingProcesses).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>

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
