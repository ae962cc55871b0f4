// Mount tables: where a path lies (its filesystem and the path within that
// filesystem), and where the inside of a folder shows in one mount
// namespace. Pure functions over the text of /proc/PID/mountinfo; paths are
// canonical and absolute, without a trailing separator ("/" alone for the
// root).
#pragma once

#include "linux/ProcText.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lnx {

// Whether the path is the folder or inside it, by whole names.
bool AtOrUnder(std::string_view path, std::string_view folder);
// The part of a path at or under the folder that lies below it, with its
// leading separator; empty for the folder itself.
std::string_view PathBelow(std::string_view path, std::string_view folder);
// The folder with a part below it (empty, or starting with a separator).
std::string JoinPath(std::string_view folder, std::string_view below);

// The mounts of a table, in its order; lines of another form are left out.
std::vector<MountLine> ParseMountTable(std::string_view text);

// A place in a filesystem: the device the mount table gives the filesystem,
// and the path within it.
struct FsPlace {
    bool valid = false;
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::string within;
};

// Where a path of the table's namespace lies: in the topmost of the mounts
// whose mount point holds it. Not valid when none does.
FsPlace LocatePath(const std::vector<MountLine>& mounts, const std::string& path);

// Whether the root of a filesystem is mounted at the path.
bool IsMountRoot(const std::vector<MountLine>& mounts, const std::string& path);

// The paths at which any of the folders shows in the table: a folder itself
// where a mount shows it, and each mount of a folder inside one; what is at
// or under one of them is inside. A place covered by a later mount is none.
// `root` is where the table's process has its root, as a path of its
// namespace ("/" when that is the namespace's root): the table writes its
// mount points from there, the places are paths of the namespace.
std::vector<std::string> PlacesOf(const std::vector<MountLine>& mounts,
                                  const std::vector<FsPlace>& folders, const std::string& root);

// What is inside a folder that shows at the places of the table: the folder,
// and every mount at or under one of them (a filesystem mounted inside the
// folder is inside it wherever else it is mounted).
std::vector<FsPlace> InsideOf(const std::vector<MountLine>& mounts, const FsPlace& folder,
                              const std::vector<std::string>& places);

} // namespace lnx
