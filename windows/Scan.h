// The Windows lock scan: the system handle snapshot and its walk, then the
// pass over every process's images and mapped views (sys::FindLockingProcesses).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace winsys {

// A zero-filled byte buffer of pages of its own, which the system hands out
// without touching them: the large first offer costs only what the system
// writes into it.
struct FreePages {
    void operator()(std::uint8_t* bytes) const;
};
struct SnapshotBuffer {
    std::unique_ptr<std::uint8_t, FreePages> bytes;
    std::size_t size = 0;
};

// The system handle snapshot, or nothing when it cannot be taken. When the
// system refuses the memory for it, the run ends (EndForLackOfMemory).
std::optional<SnapshotBuffer> QueryHandleSnapshot();

} // namespace winsys
