/*
 * Asks the system for its whole handle table in one call, retrying with a larger buffer while the
 * system says the length is wrong. The entry count is settled only after success, and the lookup
 * by pid and handle relies on it to stay inside the buffer. Ownership of the pages moves to the
 * caller with the snapshot.
 */
#include "windows/Snapshot.h"

#include "windows/OutOfMemory.h"

#include <algorithm>

namespace winsys {

namespace {

constexpr std::size_t kFirstSnapshotBytes = 0x2000000;  // 32 MiB
// Handles opened between two queries make the table grow, so a retry asks for more than the size
// just reported.
constexpr std::uint64_t kSnapshotSlackBytes = 0x100000; // 1 MiB
constexpr std::uint64_t kMaxSnapshotBytes = 0x40000000; // 1 GiB

HandleSnapshot ZeroedBuffer(std::size_t size) {
    HandleSnapshot buffer;
    buffer.bytes.reset(static_cast<std::uint8_t*>(
        win::VirtualAlloc(nullptr, size, win::kMemCommit | win::kMemReserve, win::kPageReadWrite)));
    if (!buffer.bytes)
        EndForLackOfMemory(L"Out of memory: no room for the system's handle snapshot.");
    buffer.size = size;
    return buffer;
}

// Whatever the count says, only the whole entries the buffer holds are read.
void CountEntries(HandleSnapshot& snapshot) {
    const std::size_t size = snapshot.size;
    const std::uint64_t fit = size >= kEntriesOffset ? (size - kEntriesOffset) / kEntrySize : 0;
    std::uint64_t count = 0;
    // Room for one entry implies room for the count in front of it.
    if (fit > 0) std::memcpy(&count, snapshot.bytes.get(), sizeof count);
    snapshot.count = std::min(count, fit);
}

} // namespace

void FreePages::operator()(std::uint8_t* bytes) const {
    // A release takes size 0: the whole reservation goes at once.
    win::VirtualFree(bytes, 0, win::kMemRelease);
}

std::optional<HandleSnapshot> TakeHandleSnapshot() {
    HandleSnapshot buffer = ZeroedBuffer(kFirstSnapshotBytes);
    for (;;) {
        std::uint32_t returned = 0;
        const win::Status status =
            win::NtQuerySystemInformation(win::kSystemExtendedHandleInformation, buffer.bytes.get(),
                                          static_cast<std::uint32_t>(buffer.size), &returned);
        if (status == win::kStatusSuccess) {
            CountEntries(buffer);
            return buffer;
        }
        if (status != win::kStatusInfoLengthMismatch) return std::nullopt;
        // The sum is made in 64 bits and cannot wrap. Without a reported size the buffer doubles,
        // from 32 to 64 MiB at first.
        const std::uint64_t size = returned != 0 ? returned + kSnapshotSlackBytes
                                                 : static_cast<std::uint64_t>(buffer.size) * 2;
        if (size > kMaxSnapshotBytes) return std::nullopt;
        // The query is made again from scratch: a new zeroed buffer of exactly that size.
        buffer = HandleSnapshot();
        // The old pages are already released, so two large buffers are not held together.
        buffer = ZeroedBuffer(static_cast<std::size_t>(size));
    }
}

std::uint16_t TypeIndexOf(const HandleSnapshot& snapshot, win::Pid pid, win::Handle handle) {
    // 0 stands for no handle, and the result 0 for no type found.
    if (handle == 0) return 0;
    for (std::uint64_t i = 0; i < snapshot.count; ++i) {
        const std::uint8_t* entry = EntryAt(snapshot, i);
        if (EntryPid(entry) == pid && EntryHandle(entry) == handle) return EntryTypeIndex(entry);
    }
    return 0;
}

} // namespace winsys
