// What the kernel itself holds of a target, where no process does: a swap
// file, a loop device's backing file (and where that device is mounted), a
// filesystem mounted inside a folder, the layers of a mounted overlay and an
// interpreter that binfmt_misc keeps open. Each is read once per scan, and
// only for a target that can be held that way.
#pragma once

#include "core/Records.h"
#include "linux/ProcText.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace lnx {

// Every system holder of the target. For a folder, `mounts` is our mount
// table and `places` where the folder shows in it (both as the scan found
// them); for any other target `mounts` is null and is read only when a loop
// device backs the target.
std::vector<SystemHolder> FindSystemHolders(const ScanTarget& target,
                                            const std::vector<MountLine>* mounts,
                                            const std::vector<std::string>& places);

// The pure parts, over a mount table and the places where a folder shows.

// The filesystems mounted inside the folder (below one of its places, not at
// it), one each per mount point, in the table's order; each is let go by
// umount.
std::vector<SystemHolder> MountPointsInside(const std::vector<MountLine>& mounts,
                                            const std::vector<std::string>& places);
// The layers of mounted overlays that lie at or under one of the places, in
// the table's order, each let go by unmounting its overlay; and the overlays
// themselves in `overlays` (what is open through them uses the layers).
std::vector<SystemHolder> OverlayLayersInside(const std::vector<MountLine>& mounts,
                                              const std::vector<std::string>& places,
                                              std::vector<const MountLine*>* overlays = nullptr);

// A word as a POSIX shell reads it back: itself when it needs no quotes,
// else in single quotes, or as $'...' where it holds control characters.
std::string ShellWord(std::string_view word);

// The inode numbers that /proc/locks lists as locked (of the given devices
// only, when devices is not empty), and whether it could be read.
bool LockedInodes(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& devices,
                  std::unordered_set<std::uint64_t>& inodes);

} // namespace lnx
