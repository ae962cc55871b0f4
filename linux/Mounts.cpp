/*
 * Translates between paths of a mount namespace and places in filesystems, over a mount table kept
 * in the kernel's order. LocatePath goes from a path to a device and a path within it; PlacesOf
 * goes back, to the paths where such places show; InsideOf then uses those paths to find the
 * mounts below a folder. Both directions settle which mount is on top through TopmostAt, so a
 * reordered table would give other answers.
 */
#include "linux/Mounts.h"

#include <algorithm>

namespace lnx {

namespace {

// The place of the topmost mount whose mount point holds the path; -1 for
// none. Of mounts at one point, the later one covers the earlier.
std::ptrdiff_t TopmostAt(const std::vector<MountLine>& mounts, std::string_view path) {
    std::ptrdiff_t best = -1;
    std::size_t bestLength = 0;
    for (std::size_t i = 0; i < mounts.size(); ++i) {
        const std::string& point = mounts[i].mountPoint;
        // The longest mount point wins, and `>=` gives a tie to the later line: with mounts at /,
        // /mnt and again /mnt, the path /mnt/a yields index 2.
        if ((best < 0 || point.size() >= bestLength) && AtOrUnder(path, point)) {
            best = static_cast<std::ptrdiff_t>(i);
            bestLength = point.size();
        }
    }
    return best;
}

} // namespace

// The path must already be at or under the folder; a shorter one makes substr throw. The root is a
// case of its own because its name is itself the separator: /etc below / must stay /etc.
std::string_view PathBelow(std::string_view path, std::string_view folder) {
    return folder == "/" ? (path == "/" ? std::string_view() : path) : path.substr(folder.size());
}

std::string JoinPath(std::string_view folder, std::string_view below) {
    if (below.empty()) return std::string(folder);
    // Plain joining would give //etc for / and /etc.
    if (folder == "/") return std::string(below);
    return std::string(folder) + std::string(below);
}

bool AtOrUnder(std::string_view path, std::string_view folder) {
    if (folder == "/") return !path.empty() && path[0] == '/';
    // The character after the prefix must be a separator, so /srv/ab is not under /srv/a.
    return path.size() >= folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           (path.size() == folder.size() || path[folder.size()] == '/');
}

std::vector<MountLine> ParseMountTable(std::string_view text) {
    std::vector<MountLine> mounts;
    std::size_t at = 0;
    while (at < text.size()) {
        MountLine line = ParseMountLine(NextLine(text, at));
        // Roots that are no path, such as the net:[...] of a bound namespace file, would break the
        // path arithmetic.
        if (line.valid && line.root[0] == '/' && line.mountPoint[0] == '/')
            mounts.push_back(std::move(line));
    }
    return mounts;
}

FsPlace LocatePath(const std::vector<MountLine>& mounts, const std::string& path) {
    FsPlace place;
    const std::ptrdiff_t top = TopmostAt(mounts, path);
    if (top < 0) return place;
    const MountLine& mount = mounts[static_cast<std::size_t>(top)];
    place.valid = true;
    place.major = mount.major;
    place.minor = mount.minor;
    // With /data of a filesystem mounted at /srv, /srv/a becomes /data/a.
    place.within = JoinPath(mount.root, PathBelow(path, mount.mountPoint));
    return place;
}

bool IsMountRoot(const std::vector<MountLine>& mounts, const std::string& path) {
    return std::any_of(mounts.begin(), mounts.end(), [&](const MountLine& mount) {
        return mount.root == "/" && mount.mountPoint == path;
    });
}

std::vector<std::string> PlacesOf(const std::vector<MountLine>& mounts,
                                  const std::vector<FsPlace>& folders, const std::string& root) {
    std::vector<std::string> places;
    for (std::size_t i = 0; i < mounts.size(); ++i) {
        const MountLine& mount = mounts[i];
        for (const FsPlace& folder : folders) {
            if (!folder.valid || mount.major != folder.major || mount.minor != folder.minor)
                continue;
            std::string place;
            // For the folder /data, a mount of /data/x at /m shows at /m, and a mount of / at /m
            // shows it at /m/data.
            if (AtOrUnder(mount.root, folder.within))
                place = mount.mountPoint; // all of this mount is inside the folder
            else if (AtOrUnder(folder.within, mount.root))
                place = JoinPath(mount.mountPoint, PathBelow(folder.within, mount.root));
            else
                continue;
            // This must come before the root is put in front, since the table's mount points lack
            // that prefix.
            if (TopmostAt(mounts, place) != static_cast<std::ptrdiff_t>(i)) continue;
            if (root != "/") place = JoinPath(root, place == "/" ? std::string_view() : place);
            if (std::find(places.begin(), places.end(), place) == places.end())
                places.push_back(std::move(place));
        }
    }
    return places;
}

std::vector<FsPlace> InsideOf(const std::vector<MountLine>& mounts, const FsPlace& folder,
                              const std::vector<std::string>& places) {
    // Starting with the folder itself lets the check below drop mounts that only show a part of it
    // again.
    std::vector<FsPlace> inside{folder};
    for (const MountLine& mount : mounts) {
        if (!std::any_of(places.begin(), places.end(), [&](const std::string& place) {
                return AtOrUnder(mount.mountPoint, place);
            }))
            continue;
        FsPlace place{true, mount.major, mount.minor, mount.root};
        if (std::none_of(inside.begin(), inside.end(), [&](const FsPlace& known) {
                return known.major == place.major && known.minor == place.minor &&
                       AtOrUnder(place.within, known.within);
            }))
            inside.push_back(std::move(place));
    }
    return inside;
}

} // namespace lnx
