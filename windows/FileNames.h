// The names under which processes have files loaded or mapped, brought to
// the form in which the target is compared. One scan learns each name once.
#pragma once

#include "core/Records.h"
#include "windows/Guard.h"
#include "windows/Paths.h"

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace winsys {

// What one name was found to stand for.
struct KnownName {
    std::wstring finalPath;               // absolute; empty when it cannot be had
    std::optional<FileIdentity> identity; // read only for a target with several names
    // For a program file or library: the size of its image in memory, from
    // its header; 0 when it cannot be had. Read when first asked for.
    std::uint64_t imageSize = 0;
    bool imageSizeRead = false;
    bool learned = false;
};

// What a scan has learned about names, kept for its length and shared by its
// workers.
struct NameCache {
    std::mutex mutex;
    std::unordered_map<std::wstring, KnownName> byName; // by folded name
    bool drivesRead = false;
    // Each drive letter ("C:") with the device it stands for
    // (\Device\HarddiskVolume3), in letter order.
    std::vector<std::pair<std::wstring, std::wstring>> drives;
};

// The name opened as the target is opened, and its final path (with the
// identity of the file when the target has several names, and for an image
// the size its header gives); asked of the system once per scan for each
// name, whichever letter case it comes in, under the guard: a name whose
// open does not answer in time stays unknown.
KnownName LearnName(NameCache& cache, StallGuard& guard, const std::wstring& path,
                    const ScanTarget& target, bool image);

// A name in the system's device form as a path: \Device\HarddiskVolume3\a.bin
// through the drive letter of that volume, \Device\Mup\server\share\a.bin as
// \\server\share\a.bin, \??\C:\a.bin as C:\a.bin. Empty when it has no path.
std::wstring PathFromDeviceName(NameCache& cache, const std::wstring& name);

} // namespace winsys
