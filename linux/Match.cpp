/*
 * Decides whether something a process holds open or mapped is the scan target or lies inside it.
 * RuleFor first turns the target into a set of flags saying which comparisons apply. For a folder
 * compared by path, OwnView or OtherView then works out where that folder appears in one mount
 * table, and InsideFolder judges held paths against that view. The remaining tests need only the
 * rule and compare device, inode, device number or mount id.
 */
#include "linux/Match.h"

#include "linux/Text.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>

namespace lnx {

namespace {

// What the kernel puts after the path of an entry that has been deleted.
constexpr std::string_view kDeleted = " (deleted)";

bool SameDevice(const MountLine& mount, const FsPlace& place) {
    return mount.major == place.major && mount.minor == place.minor;
}

// A mount point of the table as a path of the namespace.
std::string InNamespace(const FolderView& view, const std::string& point) {
    if (view.root == "/") return point;
    return JoinPath(view.root, point == "/" ? std::string_view() : std::string_view(point));
}

// Maps each mount id to its index in view.mounts, so the table must not be reordered or shortened
// afterwards. Should an id occur twice, the first entry stands.
void IndexMounts(FolderView& view) {
    view.byId.reserve(view.mounts.size());
    for (std::size_t i = 0; i < view.mounts.size(); ++i)
        view.byId.emplace(view.mounts[i].id, i);
}

} // namespace

Rule RuleFor(const ScanTarget& target, TargetFacts facts) {
    Rule rule;
    rule.device = target.device;
    rule.inode = target.inode;
    rule.folder = target.isDirectory;
    rule.prefix = BytesFromWide(target.path);
    // A folder's prefix loses its last character, so "/srv/data/" gives "/srv/data"; the root "/"
    // has only one and stays as it is.
    rule.bare = rule.folder && rule.prefix.size() > 1
                    ? rule.prefix.substr(0, rule.prefix.size() - 1)
                    : rule.prefix;
    rule.bySocket = target.identified && (rule.folder || target.node == NodeKind::Socket);
    rule.ownNetwork = std::move(facts.ownNetwork);
    rule.listsSockets = facts.listsSockets;
    rule.sockets = std::move(facts.sockets);
    const bool elsewhere = target.identified && !target.mountedAs.empty();
    if (rule.folder && elsewhere) {
        // Only what was opened through its own mount, and the folder itself.
        rule.byMount = true;
        rule.mountId = target.mountId;
        rule.mountedAs = BytesFromWide(target.mountedAs);
        rule.byIdentity = true;
    } else if (rule.folder) {
        rule.byPath = true;
        // When the folder is the root of a mount, the device alone is enough for a hit, whatever
        // the path says.
        rule.byFileSystem = target.identified && target.isMountRoot;
        rule.fileSystem = rule.device;
        rule.place = LocatePath(facts.ownMounts, rule.bare);
        std::vector<std::string> places = PlacesOf(facts.ownMounts, {rule.place}, "/");
        if (places.empty()) places.push_back(rule.bare);
        // OtherView later checks against this list which mounts of another namespace belong to the
        // folder, so it has to come from the caller's own table.
        rule.inside = InsideOf(facts.ownMounts, rule.place, places);
    } else {
        rule.byIdentity = target.identified;
        // A target the system could not identify is compared by its path.
        rule.byPath = !target.identified;
        // A device can be reached through several nodes, so any node of the same kind and number
        // counts, not just the inode that was named.
        if (target.node == NodeKind::CharDevice || target.node == NodeKind::BlockDevice) {
            rule.byDeviceNumber = true;
            rule.nodeKind = target.node == NodeKind::CharDevice ? S_IFCHR : S_IFBLK;
            rule.deviceNumber = target.deviceNumber;
            rule.onDevpts = facts.onDevpts;
            // What is open on a filesystem mounted from it keeps it busy too.
            rule.byFileSystem = target.node == NodeKind::BlockDevice;
            rule.fileSystem = rule.deviceNumber;
        }
    }
    // Derived from the flags above, so it has to come after them. It stays false for a folder
    // compared by path that is no mount root: that case rests on path text and mount ids, apart
    // from the link count of a deleted name.
    rule.byStat = rule.byIdentity || rule.byFileSystem || rule.byDeviceNumber || rule.byMount ||
                  (!rule.folder && rule.bySocket);
    return rule;
}

FolderView OwnView(const Rule& rule, std::vector<MountLine> mounts) {
    FolderView view;
    view.mounts = std::move(mounts);
    IndexMounts(view);
    view.places = PlacesOf(view.mounts, {rule.place}, "/");
    // Without a table that shows it, the folder is where its path is.
    if (view.places.empty()) {
        view.places.push_back(rule.bare);
        view.complete = false;
    }
    for (const MountLine& mount : view.mounts)
        if (std::any_of(view.places.begin(), view.places.end(), [&](const std::string& place) {
                // In the caller's own namespace position alone decides: whatever is mounted at or
                // below the folder is part of it.
                return AtOrUnder(mount.mountPoint, place);
            }))
            view.insideMounts.emplace(mount.id, true);
    return view;
}

// Unlike OwnView, this has no fallback to the rule's path: if the table shows the folder nowhere,
// places stays empty and MayBeInside turns down every path. A root other than "/" marks the view
// incomplete, which InsideFolder takes into account for unknown mount ids.
FolderView OtherView(const Rule& rule, std::vector<MountLine> mounts, const std::string& root) {
    FolderView view;
    view.root = root;
    view.complete = root == "/";
    view.mounts = std::move(mounts);
    IndexMounts(view);
    view.places = PlacesOf(view.mounts, {rule.place}, root);
    // Below a place of the folder, the mounts of what is inside it here; a
    // filesystem that namespace mounted of its own is not the folder's.
    for (const MountLine& mount : view.mounts) {
        const std::string point = InNamespace(view, mount.mountPoint);
        const bool below =
            std::any_of(view.places.begin(), view.places.end(),
                        [&](const std::string& place) { return AtOrUnder(point, place); });
        const bool ours =
            std::any_of(rule.inside.begin(), rule.inside.end(), [&](const FsPlace& in) {
                // With 8:1 and "/data" in the list, a mount of 8:1 whose root is "/data/x" belongs
                // to the folder; one whose root is "/other", or one of another device, does not.
                return in.valid && SameDevice(mount, in) && AtOrUnder(mount.root, in.within);
            });
        if (below && ours) view.insideMounts.emplace(mount.id, true);
    }
    return view;
}

bool MayBeInside(const FolderView& view, std::string_view path) {
    if (path.empty() || path[0] != '/') return false; // sockets, pipes, anonymous inodes
    return std::any_of(view.places.begin(), view.places.end(),
                       [&](const std::string& place) { return AtOrUnder(path, place); });
}

// Looks at the text only. A living file may really bear a name with this ending, so a true result
// is a hint that MayBeStillNamed and the link count have to settle.
bool EndsDeleted(std::string_view path) {
    return path.size() >= kDeleted.size() &&
           path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0;
}

// Only a stat that shows zero links rules the name out. With links left, or without a stat, the
// question stays open, and InsideFolder takes the answer as stillNamed.
bool MayBeStillNamed(const Held& held) {
    return EndsDeleted(held.path) && !(held.stated && held.links == 0);
}

// Goes from the cheap text test to the mount the file was opened through. The text alone can
// mislead: a file opened before another filesystem was mounted over its directory keeps the same
// path but lies elsewhere.
bool InsideFolder(const Rule& rule, const FolderView& view, const Held& held, bool stillNamed) {
    if (!MayBeInside(view, held.path)) return false;
    if (EndsDeleted(held.path) && (!MayBeStillNamed(held) || !stillNamed)) return false;
    if (!held.hasMount || !rule.place.valid) return true; // the text is all there is
    const auto known = view.byId.find(held.mountId);
    // Detached: in no table. A table that leaves out what lies outside its
    // process's root cannot tell.
    if (known == view.byId.end()) return !view.complete;
    if (view.insideMounts.count(held.mountId) != 0) return true;
    const MountLine& mount = view.mounts[known->second];
    // The mount is not one below the folder, so it has to be one that carries the folder itself,
    // which means the same filesystem.
    if (!SameDevice(mount, rule.place)) return false;
    const std::string point = InNamespace(view, mount.mountPoint);
    if (!AtOrUnder(held.path, point)) return false;
    // Translates the path into one within the filesystem: "/mnt/data/a" on a mount at "/mnt" whose
    // root is "/srv" becomes "/srv/data/a", which is inside a folder at "/srv/data".
    return AtOrUnder(JoinPath(mount.root, PathBelow(held.path, point)), rule.place.within);
}

// Tests from the most specific to the loosest, and without a stat nothing can match. The mode is
// compared whole with S_IFCHR or S_IFBLK, so held.mode must carry the file type without permission
// bits.
NodeMatch NodeHits(const Rule& rule, const Held& held) {
    if (!held.stated) return NodeMatch::No;
    if (rule.byIdentity && held.device == rule.device && held.inode == rule.inode)
        return NodeMatch::Yes;
    if (rule.byFileSystem && held.device == rule.fileSystem) return NodeMatch::Yes;
    if (!rule.byDeviceNumber) return NodeMatch::No;
    if (held.mode != rule.nodeKind || held.deviceNumber != rule.deviceNumber) return NodeMatch::No;
    // Another devpts instance's node of that number is another terminal.
    return !rule.onDevpts || held.device == rule.device ? NodeMatch::Yes
                                                        : NodeMatch::UnlessOtherDevpts;
}

// Serves folders reached through a mount of their own. A path that ends as deleted counts only if
// a stat shows links left; there is no stillNamed answer to help here.
bool SameMountHits(const Rule& rule, const Held& held) {
    return rule.byMount && held.hasMount && held.mountId == rule.mountId &&
           AtOrUnder(held.path, rule.mountedAs) &&
           (!EndsDeleted(held.path) || (held.stated && held.links > 0));
}

bool MapsLineHits(const Rule& rule, const MapsLine& line) {
    // A maps line gives major and minor apart; makedev joins them into the single number the
    // rule's devices are compared as.
    const std::uint64_t device = makedev(line.major, line.minor);
    return (rule.byIdentity && device == rule.device && line.inode == rule.inode) ||
           (rule.byFileSystem && device == rule.fileSystem);
}

bool MappedFileHits(const Rule& rule, const MappedFile& file) {
    if (!file.known) return false;
    return (rule.byIdentity && file.device == rule.device && file.inode == rule.inode) ||
           (rule.byFileSystem && file.device == rule.fileSystem) ||
           (rule.byDeviceNumber && file.mode == rule.nodeKind &&
            file.deviceNumber == rule.deviceNumber);
}

// A coarse sieve: it ignores the device and compares only the low 32 bits of the inode, so
// 0x100000005 and 0x5 pass as equal. Passing is therefore no match yet; MappedFileHits compares
// the full numbers. Rules by filesystem or device number let every line through, since the inode
// cannot exclude anything for them.
bool MappingMayBeTarget(const Rule& rule, const MapsLine& line) {
    constexpr std::uint64_t kLow = 0xFFFFFFFFu;
    return rule.byFileSystem || rule.byDeviceNumber ||
           (rule.byIdentity && (line.inode & kLow) == (rule.inode & kLow));
}

} // namespace lnx
