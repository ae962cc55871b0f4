// The rule by which something a process holds is the target, on Linux: pure
// functions over what the scan reads (a link's text, the attributes of the
// file it leads to, a maps line, a mount table), so that each decision can be
// tested without processes.
//
// A file target is held by what is the same file: the same device and inode
// of the file itself. A device node is held by any node of the same device
// (a mounted block device also by anything open on its filesystems), and a
// socket file by the sockets bound to it; nodes on a devpts filesystem are
// one terminal only within one devpts instance.
//
// A folder target is held by what is inside it, judged by the mount the
// thing was opened through and its place within that mount, as the holder's
// own mount table has them:
// - what lies on the folder's own filesystem at or under the folder is
//   inside it through whatever mount reaches it (a bind mount, a container's
//   volume);
// - what lies on a filesystem mounted inside the folder is inside it only
//   when opened through that mount or one below it, in any namespace where
//   that mount shows inside the folder: /dev bound into a chroot makes the
//   chroot held by what was opened through the chroot's /dev, not by what
//   holds the machine's /dev/null;
// - a mount that another namespace made of its own below a place where it
//   shows the folder is that namespace's, not the folder's;
// - a mount that the holder's table does not show is detached (lazily
//   unmounted): what is on it is inside no folder of ours.
// The text of a held path only preselects: a path outside every place where
// the folder shows cannot be inside it. Where the mount is not known (a
// kernel without STATX_MNT_ID, a mapping whose file cannot be looked at with
// the caller's rights), the text is all there is, and it is judged by the
// places alone. A device node inside the folder holds it only when open
// through that node; a deleted entry is inside no folder. When the folder is
// the root of a mounted filesystem, anything open on that filesystem holds
// it too, deleted or not, in any namespace.
//
// A target whose path leads to another object here (a file of another mount
// namespace typed as /proc/PID/root/..., a folder on a detached filesystem)
// is matched by identity alone: the same file, or for a folder, what was
// opened through its very mount at or under it.
#pragma once

#include "core/Records.h"
#include "linux/Mounts.h"
#include "linux/ProcText.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace lnx {

// What the scan knows of one thing a process holds.
struct Held {
    std::string_view path; // what /proc reads back for it; empty when unread
    // The attributes of the file itself (a statx through /proc), when known.
    bool stated = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint32_t mode = 0; // type bits, S_IFMT
    std::uint64_t deviceNumber = 0;
    std::uint32_t links = 1;
    // The id of the mount it was opened through, when known.
    bool hasMount = false;
    std::uint64_t mountId = 0;
};

// The sockets bound where the target is, in one network namespace: inode ->
// the path each is bound at; and those whose names did not answer in time.
// Not read: the caller may not enter the namespace.
struct SocketTable {
    bool read = false;
    std::unordered_map<std::uint64_t, std::string> bound;
    std::unordered_set<std::uint64_t> unanswered;
};

// What the scan learns about the target and our own namespace before it
// walks, for RuleFor.
struct TargetFacts {
    std::vector<MountLine> ownMounts; // our mount table
    bool onDevpts = false;            // a device target whose node is on devpts
    // The sockets bound at the target, or inside the folder, in our own
    // network namespace (the link of /proc/self/ns/net). Without sock_diag
    // (listsSockets false) no socket is known to be bound anywhere, in any
    // namespace.
    std::string ownNetwork;
    bool listsSockets = false;
    SocketTable sockets;
};

// How a scan compares what a process holds with the target.
struct Rule {
    // Each descriptor, cwd and root is looked at with statx, for the checks
    // that need it; otherwise only its link is read, and a statx follows
    // where the link's text may be inside the folder.
    bool byStat = false;
    bool byIdentity = false; // the same device and inode (a file target)
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    // Anything on one filesystem: a folder that is a mount root, a mounted
    // block device.
    bool byFileSystem = false;
    std::uint64_t fileSystem = 0;
    // Any node of the same device (a device target): its kind and number;
    // a target on a devpts filesystem only through nodes of that instance.
    bool byDeviceNumber = false;
    std::uint32_t nodeKind = 0; // S_IFCHR or S_IFBLK
    std::uint64_t deviceNumber = 0;
    bool onDevpts = false;
    // Inside the folder, or the file's path where the target is not
    // identified.
    bool byPath = false;
    bool folder = false;
    std::string prefix; // the folder's path with its separator
    std::string bare;   // and without it ("/" for the root)
    // The folder's place in its filesystem, and what is inside it there (the
    // folder and the mounts inside it), to find it in other namespaces.
    FsPlace place;
    std::vector<FsPlace> inside;
    // A target reached through a mount that our table does not show: the
    // mount, and the text the target reads back as there.
    bool byMount = false;
    std::uint64_t mountId = 0;
    std::string mountedAs;
    // Sockets bound at the target, or inside the folder (`bySocket`), as
    // TargetFacts has them for our own network namespace; other namespaces
    // have tables of their own.
    bool bySocket = false;
    std::string ownNetwork;
    bool listsSockets = false;
    SocketTable sockets;
};

Rule RuleFor(const ScanTarget& target, TargetFacts facts);

// Where a folder target shows in one mount namespace, as one process's
// table tells it.
struct FolderView {
    // Where the table's process has its root, as a path of the namespace
    // ("/" when that is the namespace's root); its table then shows every
    // mount of the namespace, and a mount that is not in it is detached.
    std::string root = "/";
    bool complete = true;
    std::vector<MountLine> mounts;
    std::unordered_map<std::uint64_t, std::size_t> byId; // mount id -> place in mounts
    // The paths of the namespace where the folder shows: what is inside it
    // reads back at or under one of them.
    std::vector<std::string> places;
    // The mounts inside the folder there (on other filesystems than the
    // folder's, or on its own), by id.
    std::unordered_map<std::uint64_t, bool> insideMounts;
};

// The view of our own namespace, from our table.
FolderView OwnView(const Rule& rule, std::vector<MountLine> mounts);
// The view of another namespace, from the table of one of its processes
// whose root is at `root`.
FolderView OtherView(const Rule& rule, std::vector<MountLine> mounts, const std::string& root);

// Whether a held path may be inside the folder by its text: at or under one
// of the view's places. Nothing else can be.
bool MayBeInside(const FolderView& view, std::string_view path);

// Whether what is held, its text at or under a place of the view, is inside
// the folder: by its mount and its place within it where the mount is
// known, by the text alone where not. A deleted entry is inside no folder;
// `stillNamed` tells, for a path that ends as the kernel marks a deleted
// entry and whose file still has links, whether that path is still its name.
bool InsideFolder(const Rule& rule, const FolderView& view, const Held& held, bool stillNamed);

// Whether a path ends as the kernel marks a deleted entry: " (deleted)".
bool EndsDeleted(std::string_view path);
// Whether the held entry, read back as deleted, is gone (no links left) or
// might be a name that merely ends so (the caller then looks).
bool MayBeStillNamed(const Held& held);

// How a node's stat meets the target.
enum class NodeMatch {
    No,
    Yes,
    // The same device number, the target on devpts: the same terminal when
    // this node is on the target's devpts instance or on no devpts at all.
    UnlessOtherDevpts,
};
// Whether the statx of something held (identity, filesystem, device node)
// is the target, apart from the folder's inside.
NodeMatch NodeHits(const Rule& rule, const Held& held);

// Whether a target reached through a mount of no table of ours (byMount) is
// what is held: opened through that mount, at or under the text the target
// reads back as there.
bool SameMountHits(const Rule& rule, const Held& held);

// A mapped file's own attributes, from the file (statx of map_files), with
// the maps line's device and inode beside them.
struct MappedFile {
    bool known = false; // the file's attributes could be read
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint32_t mode = 0;
    std::uint64_t deviceNumber = 0;
};
// Whether a mapping is of the target by what its maps line says alone: the
// line gives the device of the filesystem's superblock, which is the file's
// own on most filesystems (not on btrfs or an overlay).
bool MapsLineHits(const Rule& rule, const MapsLine& line);
// Whether the mapped file, by its own attributes, is the target (identity,
// filesystem, device node).
bool MappedFileHits(const Rule& rule, const MappedFile& file);
// Whether a mapping the maps line does not show to be the target may still
// be it, so that its file is worth asking. For a file target, only one of
// the same inode number: the line gives the file's own (btrfs), or that of
// the layer's file, which an overlay keeps in the low 32 bits of its own.
bool MappingMayBeTarget(const Rule& rule, const MapsLine& line);

} // namespace lnx
