// The system's table of open handles, taken in one query: the buffer it is
// read into and the fields of its entries that the scan reads.
#pragma once

#include "windows/WinApi.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

namespace winsys {

// SYSTEM_HANDLE_INFORMATION_EX on 64-bit Windows, little-endian: a count, a
// reserved word, then one 40-byte SYSTEM_HANDLE_TABLE_ENTRY_INFO_EX per handle.
constexpr std::size_t kEntriesOffset = 16;
constexpr std::size_t kEntrySize = 40;
constexpr std::size_t kProcessIdOffset = 8;
constexpr std::size_t kHandleValueOffset = 16;
constexpr std::size_t kObjectTypeIndexOffset = 30;

// A zero-filled byte buffer of pages of its own, which the system hands out
// without touching them: the large first offer costs only what the system
// writes into it.
struct FreePages {
    void operator()(std::uint8_t* bytes) const;
};

struct HandleSnapshot {
    std::unique_ptr<std::uint8_t, FreePages> bytes;
    std::size_t size = 0;
    // The entries to read: as many as the system counted, but no more than
    // the buffer holds whole.
    std::uint64_t count = 0;
};

// The system handle snapshot, or nothing when it cannot be taken. When the
// system refuses the memory for it, the run ends (EndForLackOfMemory).
std::optional<HandleSnapshot> TakeHandleSnapshot();

// The snapshot is little-endian, as every host this program runs on: a field
// is one unaligned 8-byte read, the cheapest step of the walk's tightest loop.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the snapshot is read as little-endian");

inline const std::uint8_t* EntryAt(const HandleSnapshot& snapshot, std::uint64_t index) {
    return snapshot.bytes.get() + kEntriesOffset + index * kEntrySize;
}

inline win::Pid EntryPid(const std::uint8_t* entry) {
    std::uint64_t value = 0;
    std::memcpy(&value, entry + kProcessIdOffset, sizeof value);
    return static_cast<win::Pid>(value);
}

inline std::uint64_t EntryHandle(const std::uint8_t* entry) {
    std::uint64_t value = 0;
    std::memcpy(&value, entry + kHandleValueOffset, sizeof value);
    return value;
}

inline std::uint16_t EntryTypeIndex(const std::uint8_t* entry) {
    return static_cast<std::uint16_t>(entry[kObjectTypeIndexOffset] |
                                      entry[kObjectTypeIndexOffset + 1] << 8);
}

// The object type index of the handle of the given process in the snapshot,
// 0 when the snapshot does not hold it. Type indexes differ between Windows
// versions: a handle the scan itself held while the snapshot was taken tells
// the index of its type.
std::uint16_t TypeIndexOf(const HandleSnapshot& snapshot, win::Pid pid, win::Handle handle);

} // namespace winsys
