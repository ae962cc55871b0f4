#include "windows/FileNames.h"

#include "core/PathRules.h"
#include "windows/Paths.h"
#include "windows/WinApi.h"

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

bool IsDrivePath(const std::wstring& path) {
    return path.size() >= 3 && FoldAscii(path[0]) >= L'a' && FoldAscii(path[0]) <= L'z' &&
           path[1] == L':' && path[2] == L'\\';
}

} // namespace

KnownName LearnName(NameCache& cache, LookupGuard& guard, const std::wstring& path,
                    const ScanTarget& target) {
    std::lock_guard<std::mutex> lock(cache.mutex);
    const auto entry = cache.byName.try_emplace(FoldPath(path));
    KnownName& known = entry.first->second;
    if (!entry.second) return known;
    const bool identify = target.identified;
    std::optional<KnownName> learned = Guarded<KnownName>(guard, [path, identify] {
        KnownName name;
        const win::ScopedHandle file(OpenForQueries(path));
        if (!file) return name;
        name.finalPath = GetFinalFullPath(file.value);
        if (identify) name.identity = GetFileIdentity(file.value);
        return name;
    });
    if (learned) known = std::move(*learned);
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
