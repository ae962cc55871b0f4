#include "windows/FileNames.h"

#include "core/PathRules.h"
#include "windows/Paths.h"
#include "windows/WinApi.h"

#include <cstddef>
#include <cstdint>
#include <utility>

namespace winsys {

namespace {

// Room for what QueryDosDeviceW tells of one letter.
constexpr std::uint32_t kDeviceUnits = 1024;

void ReadDrives(NameCache& cache) {
    cache.drivesRead = true;
    std::wstring device(kDeviceUnits, L'\0');
    for (wchar_t letter = L'A'; letter <= L'Z'; ++letter) {
        const std::wstring drive{letter, L':'};
        const std::uint32_t units =
            win::QueryDosDeviceW(drive.c_str(), device.data(), kDeviceUnits);
        if (units == 0) continue;
        // The first of the names, the one in force; the buffer ends with a
        // terminator whatever the call wrote.
        std::wstring first(device.c_str());
        if (!first.empty()) cache.drives.emplace_back(drive, std::move(first));
    }
}

// The start of a program file: the MS-DOS header, whose field at 0x3C
// gives where the PE signature lies; after it the 20-byte file header, then
// the optional header (magic 0x10B or 0x20B), whose SizeOfImage lies at 56.
constexpr std::uint32_t kHeaderBytes = 4096;

std::uint32_t U32At(const std::uint8_t* bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
                                      static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

std::uint64_t ImageSizeFromHeader(const std::uint8_t* bytes, std::uint32_t read) {
    if (read < 0x40 || bytes[0] != 'M' || bytes[1] != 'Z') return 0;
    const std::size_t pe = U32At(bytes, 0x3C);
    const std::size_t optional = pe + 4 + 20;
    if (pe > read || optional + 60 > read) return 0;
    if (U32At(bytes, pe) != 0x00004550) return 0; // "PE\0\0"
    const std::uint32_t magic =
        static_cast<std::uint32_t>(bytes[optional] | bytes[optional + 1] << 8);
    if (magic != 0x10B && magic != 0x20B) return 0;
    return U32At(bytes, optional + 56);
}

bool IsDrivePath(const std::wstring& path) {
    return path.size() >= 3 && FoldAscii(path[0]) >= L'a' && FoldAscii(path[0]) <= L'z' &&
           path[1] == L':' && path[2] == L'\\';
}

} // namespace

KnownName LearnName(NameCache& cache, StallGuard& guard, const std::wstring& path,
                    const ScanTarget& target, bool image) {
    std::lock_guard<std::mutex> lock(cache.mutex);
    KnownName& known = cache.byName[FoldPath(path)];
    const bool learn = !known.learned;
    const bool readSize = image && !known.imageSizeRead;
    if (!learn && !readSize) return known;
    known.learned = true;
    known.imageSizeRead = known.imageSizeRead || image;
    const bool identify = target.identified;
    std::optional<KnownName> learned = Guarded<KnownName>(guard, [path, identify, learn, readSize] {
        KnownName name;
        // An image is opened to read its header as well; one that this
        // account may not read, or whose holders deny reading, is opened for
        // questions alone.
        win::ScopedHandle file(readSize ? win::CreateFileW(path.c_str(), win::kFileReadData,
                                                           win::kFileShareAll, win::kOpenExisting,
                                                           win::kFileFlagBackupSemantics)
                                        : 0);
        if (readSize && file) {
            std::uint8_t header[kHeaderBytes] = {};
            std::uint32_t read = 0;
            if (win::ReadFile(file.Get(), header, kHeaderBytes, &read))
                name.imageSize = ImageSizeFromHeader(header, read);
        }
        if (!learn) return name;
        if (!file && (!readSize || win::GetLastError() == win::kErrorAccessDenied ||
                      win::GetLastError() == win::kErrorSharingViolation))
            file = win::ScopedHandle(OpenForQueries(path));
        if (!file) return name;
        name.finalPath = GetFinalFullPath(file.Get());
        if (identify) name.identity = GetFileIdentity(file.Get());
        return name;
    });
    if (!learned) return known;
    if (readSize) known.imageSize = learned->imageSize;
    if (learn) {
        known.finalPath = std::move(learned->finalPath);
        known.identity = learned->identity;
    }
    return known;
}

std::wstring PathFromDeviceName(NameCache& cache, const std::wstring& name) {
    std::lock_guard<std::mutex> lock(cache.mutex);
    static const std::wstring kDosDevices = L"\\??\\";
    static const std::wstring kMup = L"\\Device\\Mup\\";
    static const std::wstring kDevice = L"\\Device\\";
    if (StartsWithIgnoreCase(name, kDosDevices)) {
        std::wstring path = name.substr(kDosDevices.size());
        return IsDrivePath(path) ? path : std::wstring();
    }
    if (StartsWithIgnoreCase(name, kMup)) return L"\\\\" + name.substr(kMup.size());
    if (!StartsWithIgnoreCase(name, kDevice)) return std::wstring();
    if (!cache.drivesRead) ReadDrives(cache);
    for (const auto& drive : cache.drives) {
        const std::wstring& device = drive.second;
        if (name.size() > device.size() && name[device.size()] == L'\\' &&
            StartsWithIgnoreCase(name, device))
            return drive.first + name.substr(device.size());
    }
    return std::wstring();
}

} // namespace winsys
