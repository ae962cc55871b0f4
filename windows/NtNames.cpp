#include "windows/NtNames.h"

#include <cstddef>
#include <cstring>

namespace winsys {

namespace {

// Most names fit in MAX_PATH units; the room of the longest name the system
// knows, 32767 units, is taken only for one that does not.
constexpr std::size_t kShortNameUnits = 260;
constexpr std::size_t kLongNameUnits = 0x8000;

// Room in 8-byte words for the record and a name of the given units with its
// terminator.
std::size_t WordsFor(std::size_t units) {
    return (sizeof(win::UnicodeString) + (units + 1) * sizeof(std::uint16_t) + 7) / 8;
}

// The text of the UNICODE_STRING at the start of the buffer.
std::wstring TextOf(const std::vector<std::uint64_t>& room) {
    win::UnicodeString name{};
    std::memcpy(&name, room.data(), sizeof name);
    if (name.Buffer == nullptr) return std::wstring();
    std::wstring text(name.Length / sizeof(std::uint16_t), L'\0');
    for (std::size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<wchar_t>(name.Buffer[i]);
    return text;
}

} // namespace

std::wstring FinalPathFromObjectName(win::Handle file) {
    std::vector<std::uint64_t> room(WordsFor(kLongNameUnits));
    std::uint32_t returned = 0;
    if (win::NtQueryObject(file, win::kObjectNameInformation, room.data(),
                           static_cast<std::uint32_t>(room.size() * sizeof(std::uint64_t)),
                           &returned) != win::kStatusSuccess)
        return std::wstring();
    const std::wstring text = TextOf(room);
    if (text.size() <= 4 || text.compare(0, 4, L"\\??\\") != 0) return std::wstring();
    return L"\\\\?\\" + text.substr(4);
}

std::wstring MappedFileName(win::Handle process, win::Address address,
                            std::vector<std::uint64_t>& room) {
    if (room.size() < WordsFor(kShortNameUnits)) room.resize(WordsFor(kShortNameUnits));
    std::size_t returned = 0;
    win::Status status =
        win::NtQueryVirtualMemory(process, address, win::kMemoryMappedFilenameInformation,
                                  room.data(), room.size() * sizeof(std::uint64_t), &returned);
    if (status == win::kStatusBufferOverflow) {
        room.resize(WordsFor(kLongNameUnits));
        status =
            win::NtQueryVirtualMemory(process, address, win::kMemoryMappedFilenameInformation,
                                      room.data(), room.size() * sizeof(std::uint64_t), &returned);
    }
    if (status != win::kStatusSuccess) return std::wstring();
    return TextOf(room);
}

} // namespace winsys
