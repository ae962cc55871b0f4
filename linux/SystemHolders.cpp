/*
 * Finds the holds that the kernel itself keeps on a file or folder: active swap, loop device
 * images, binfmt_misc interpreters, overlay layers and mounts. FindSystemHolders chooses the steps
 * by the kind of target, and they append to one list of holders. Matcher settles for swap, loop
 * devices and interpreters whether a held path is the target, by identity where that is known and
 * by name otherwise. Each holder carries release commands as text, in the order to run them, with
 * paths quoted by ShellWord; nothing here runs them. A source in /proc or /sys that can't be read
 * adds no holders and doesn't stop the other steps.
 */
#include "linux/SystemHolders.h"

#include "linux/Files.h"
#include "linux/Mounts.h"
#include "linux/Text.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace lnx {

namespace {

constexpr const char* kBinfmtFolder = "/proc/sys/fs/binfmt_misc";
// The kernel puts this after the path of an open file whose name has been removed.
constexpr std::string_view kDeleted = " (deleted)";

bool InsideAny(std::string_view path, const std::vector<std::string>& places) {
    for (const std::string& place : places)
        if (AtOrUnder(path, place)) return true;
    return false;
}

// Below a place, not at it.
bool BelowAny(std::string_view path, const std::vector<std::string>& places) {
    // A place that is itself a mount point doesn't count, unless it also lies below another place:
    // with places /a and /a/b, the path /a/b passes because of /a.
    for (const std::string& place : places)
        if (path != place && AtOrUnder(path, place)) return true;
    return false;
}

// Only the path is quoted, so a verb with an option, such as "losetup -d", stays two words: the
// folder "/mnt/my disk" gives umount '/mnt/my disk'.
std::wstring Command(std::string_view verb, std::string_view path) {
    return WideFromBytes(std::string(verb) + " " + ShellWord(path));
}

// The file at the path, by device and inode, without waiting on its
// filesystem for attributes the kernel does not already have.
bool StatPath(const std::string& path, struct stat& info) {
    struct statx sx {};
    // Symbolic links are followed, as AT_SYMLINK_NOFOLLOW isn't given. The mask asks for type and
    // inode only; the device numbers have no mask bit of their own.
    if (::statx(AT_FDCWD, path.c_str(), AT_STATX_DONT_SYNC, STATX_TYPE | STATX_INO, &sx) != 0)
        return false;
    // Only these four fields are set. The others keep what the caller put there, so sizes, times
    // and permissions must not be read from the result.
    info.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    info.st_ino = static_cast<ino_t>(sx.stx_ino);
    info.st_mode = sx.stx_mode;
    info.st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
    return true;
}

// Whether a path that a system holder holds is the target, or inside it.
struct Matcher {
    // Both members are references, so a Matcher must not outlive the target and the places it was
    // built from.
    const ScanTarget& target;
    const std::vector<std::string>& places;

    // Compares names only. A folder target matches a path at or under one of the places; a file
    // target matches its exact path, and only while it isn't identified. For an identified file
    // this is false, since its name may by now lead to another file.
    bool ByPath(std::string_view path) const {
        if (path.empty() || path[0] != '/') return false;
        if (target.isDirectory) return InsideAny(path, places);
        return !target.identified && WideFromBytes(path) == target.path;
    }
    // Both numbers are needed, because inode numbers repeat from one filesystem to the next.
    bool ByIdentity(std::uint64_t device, std::uint64_t inode) const {
        return !target.isDirectory && target.identified && target.node == NodeKind::Other &&
               device == target.device && inode == target.inode;
    }
    // The file at the path now: a file target is compared by what it is.
    bool Path(const std::string& path) const {
        if (target.isDirectory || !target.identified) return ByPath(path);
        struct stat info {};
        if (!StatPath(path, info)) return false;
        // A block device is compared by the device number it stands for, not by the inode of its
        // node, so two nodes in different folders that name the same device match each other.
        if (target.node == NodeKind::BlockDevice)
            return S_ISBLK(info.st_mode) && info.st_rdev == target.deviceNumber;
        return ByIdentity(info.st_dev, info.st_ino);
    }
};

void AddSwaps(const Matcher& match, std::vector<SystemHolder>& holders) {
    std::string text;
    if (!ReadFileAt(AT_FDCWD, "/proc/swaps", text)) return;
    std::size_t at = 0;
    // NextLine moves "at" forward, which is what ends this loop. Lines that don't parse as a swap
    // area are passed over.
    while (at < text.size()) {
        const SwapLine line = ParseSwapLine(NextLine(text, at));
        if (!line.valid || !match.Path(line.path)) continue;
        SystemHolder holder;
        holder.kind = SystemHoldKind::Swap;
        holder.path = WideFromBytes(line.path);
        holder.release.push_back(Command("swapoff", line.path));
        holders.push_back(std::move(holder));
    }
}

// The device numbers of a loop device and of its partitions.
std::vector<std::pair<std::uint32_t, std::uint32_t>> LoopDevices(int blockDir, const char* name) {
    // Reads the numbers from sysfs, where partitions are subfolders of the device: loop0 has its
    // own "dev" file, and loop0p1/dev lies inside its folder. If the folder can't be opened the
    // list is empty, and the caller then finds no mounts for the device.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> devices;
    const Fd device(OpenDirectoryAt(blockDir, name));
    if (!device) return devices;
    std::string text;
    std::uint32_t major = 0, minor = 0;
    if (ReadFileAt(device.Get(), "dev", text) && ParseDeviceNumber(text, major, minor))
        devices.emplace_back(major, minor);
    // The "p" keeps the match to partition folders and passes over the device's other sysfs
    // entries.
    const std::string partition = std::string(name) + "p";
    ForEachEntry(device.Get(), [&](const char* entry, unsigned char) {
        if (std::strncmp(entry, partition.c_str(), partition.size()) != 0) return;
        const Fd part(OpenDirectoryAt(device.Get(), entry));
        if (part && ReadFileAt(part.Get(), "dev", text) && ParseDeviceNumber(text, major, minor))
            devices.emplace_back(major, minor);
    });
    return devices;
}

// Whether the loop device's backing file is the target file: by the device
// and inode the driver keeps (which need the device to be opened), else by
// the file its name leads to now.
bool LoopBacks(const Matcher& match, const char* name, const std::string& backing) {
    if (match.target.isDirectory || !match.target.identified) return match.ByPath(backing);
    const Fd device(::open(("/dev/" + std::string(name)).c_str(),
                           O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    loop_info64 info{};
    // Once the driver answers, its answer is final, even when it is no: the backing name may lead
    // to a different file than the one attached. The name is tried only when the open or the ioctl
    // fails.
    if (device && ::ioctl(device.Get(), LOOP_GET_STATUS64, &info) == 0)
        return match.ByIdentity(info.lo_device, info.lo_inode);
    return match.Path(backing);
}

// The mounts may be null. The table is then read here, but only once a loop device matches, and at
// most once for all of them.
void AddLoopDevices(const Matcher& match, const std::vector<MountLine>* mounts,
                    std::vector<SystemHolder>& holders) {
    const Fd block(OpenDirectoryAt(AT_FDCWD, "/sys/block"));
    if (!block) return;
    std::vector<MountLine> read;
    bool tableRead = mounts != nullptr;
    std::vector<std::string> names;
    ForEachEntry(block.Get(), [&](const char* name, unsigned char) {
        if (std::strncmp(name, "loop", 4) == 0) names.emplace_back(name);
    });
    std::string text;
    for (const std::string& name : names) {
        const std::string file = name + "/loop/backing_file";
        if (!ReadFileAt(block.Get(), file.c_str(), text)) continue; // not attached
        // The newline has to go before the tests below: the deleted suffix is looked for at the
        // very end of the text, and the path must be exact to match. An identified file goes on
        // even with the suffix, as the driver can still match it by inode.
        if (!text.empty() && text.back() == '\n') text.pop_back();
        // A deleted image is in no folder, and is no file that has a name.
        if (text.size() >= kDeleted.size() &&
            text.compare(text.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0 &&
            (match.target.isDirectory || !match.target.identified))
            continue;
        if (!LoopBacks(match, name.c_str(), text)) continue;
        SystemHolder holder;
        holder.kind = SystemHoldKind::LoopDevice;
        holder.path = WideFromBytes(text);
        holder.holder = WideFromBytes("/dev/" + name);
        if (!tableRead) {
            std::string table;
            // A failed read leaves the table empty and isn't tried again; the holder then gets
            // only the detach command.
            if (ReadFileAt(AT_FDCWD, "/proc/self/mountinfo", table)) read = ParseMountTable(table);
            tableRead = true;
        }
        const std::vector<MountLine>& table = mounts ? *mounts : read;
        const auto devices = LoopDevices(block.Get(), name.c_str());
        // Gathers each mount point of the device or its partitions once. With loop0p1 mounted at
        // /a and then loop0p2 at /a/b, the commands come out as umount /a/b, umount /a, losetup -d
        // /dev/loop0.
        std::vector<std::string> points;
        for (const MountLine& mount : table)
            if (std::find(devices.begin(), devices.end(),
                          std::make_pair(mount.major, mount.minor)) != devices.end() &&
                std::find(points.begin(), points.end(), mount.mountPoint) == points.end())
                points.push_back(mount.mountPoint);
        // The latest mount first: one mounted over another goes before it.
        std::reverse(points.begin(), points.end());
        for (const std::string& point : points) {
            holder.mountedAt.push_back(WideFromBytes(point));
            holder.release.push_back(Command("umount", point));
        }
        // Detaching comes last because a mounted loop device is still in use.
        holder.release.push_back(Command("losetup -d", "/dev/" + name));
        holders.push_back(std::move(holder));
    }
}

void AddInterpreters(const Matcher& match, std::vector<SystemHolder>& holders) {
    const Fd folder(OpenDirectoryAt(AT_FDCWD, kBinfmtFolder));
    if (!folder) return;
    std::vector<std::string> names;
    ForEachEntry(folder.Get(), [&](const char* name, unsigned char) {
        // "register" and "status" are the controls of binfmt_misc itself, not registered formats.
        if (name[0] != '.' && std::strcmp(name, "register") != 0 &&
            std::strcmp(name, "status") != 0)
            names.emplace_back(name);
    });
    std::string text;
    for (const std::string& name : names) {
        if (!ReadFileAt(folder.Get(), name.c_str(), text)) continue;
        const BinfmtEntry entry = ParseBinfmtEntry(text);
        // With its F flag, binfmt_misc opens the interpreter at registration and keeps it open;
        // without it, the path is looked up at each run and nothing is held in between. So only
        // fixed entries go on to be matched.
        if (!entry.valid || !entry.fixed || !match.Path(entry.interpreter)) continue;
        SystemHolder holder;
        holder.kind = SystemHoldKind::Interpreter;
        holder.path = WideFromBytes(entry.interpreter);
        holder.holder = WideFromBytes(name);
        // Writing -1 to an entry's file removes the entry. Command isn't used here because only
        // the path may be quoted, not the redirection.
        holder.release.push_back(
            WideFromBytes("echo -1 > " + ShellWord(std::string(kBinfmtFolder) + "/" + name)));
        holders.push_back(std::move(holder));
    }
}

// The layers of mounted overlays that a file target lies in: the overlay
// keeps the file open itself while it is open through the overlay, and the
// file is no one's to change while the overlay is mounted. The layer's folder
// must be on the file's own filesystem, as the kernel tells it.
void AddLayerFiles(const ScanTarget& target, std::vector<SystemHolder>& holders) {
    std::string text;
    if (!ReadFileAt(AT_FDCWD, "/proc/self/mountinfo", text)) return;
    const std::string path = BytesFromWide(target.path);
    for (const MountLine& mount : ParseMountTable(text)) {
        if (mount.fsType != "overlay") continue;
        for (const OverlayLayer& layer : ParseOverlayLayers(mount.superOptions)) {
            // The name tests come first, so only folders that contain the path are asked for their
            // device. The device must agree because the layer's path in the mount options may lead
            // to another filesystem here.
            struct stat folder {};
            if (path == layer.folder || !AtOrUnder(path, layer.folder) ||
                !StatPath(layer.folder, folder) || folder.st_dev != target.device)
                continue;
            SystemHolder holder;
            holder.kind = SystemHoldKind::OverlayLayer;
            // The path is the file itself and inLayer is set, whereas OverlayLayersInside reports
            // the layer's folder and leaves inLayer alone.
            holder.path = target.path;
            holder.holder = WideFromBytes(mount.mountPoint);
            holder.layer = WideFromBytes(layer.layer);
            holder.inLayer = true;
            holder.release.push_back(Command("umount", mount.mountPoint));
            holders.push_back(std::move(holder));
        }
    }
}

} // namespace

// Gives the word in the lightest form a shell reads back as one argument: bare, in single quotes,
// or as $'...' when it has control characters. The last form needs a shell that knows it, such as
// bash.
std::string ShellWord(std::string_view word) {
    // Bytes from 0x80 up count as plain, so UTF-8 names stay readable. A zero byte also passes,
    // since strchr finds the end of its string, but control catches it.
    const auto plain = [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::strchr("_@%+=:,./-", c) != nullptr || c >= 0x80;
    };
    const auto control = [&word](std::size_t i) {
        const auto c = static_cast<unsigned char>(word[i]);
        // C0, DEL, and C1 as UTF-8 (0xC2 0x80..0x9F).
        return c < 0x20 || c == 0x7F ||
               (c == 0xC2 && i + 1 < word.size() &&
                static_cast<unsigned char>(word[i + 1]) >= 0x80 &&
                static_cast<unsigned char>(word[i + 1]) <= 0x9F);
    };
    // An empty word must be quoted, or the argument would vanish from the command.
    bool quote = word.empty(), controls = false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (control(i)) controls = true;
        if (!plain(static_cast<unsigned char>(word[i]))) quote = true;
    }
    if (!quote && !controls) return std::string(word);
    if (!controls) {
        std::string quoted = "'";
        // Nothing can be escaped inside single quotes, so a quote closes them, adds an escaped
        // quote and opens them again: it's becomes 'it'\''s'.
        for (const char c : word)
            quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return quoted + "'";
    }
    static const char digits[] = "0123456789abcdef";
    std::string quoted = "$'";
    for (std::size_t i = 0; i < word.size(); ++i) {
        // control flags only the first byte of a C1 pair, so the second is found by looking back:
        // 0xC2 0x85 becomes \xc2\x85. Two digits are written each time, so a following letter
        // isn't taken into the escape: a, newline, b gives $'a\x0ab'.
        const auto c = static_cast<unsigned char>(word[i]);
        if (c == '\\' || c == '\'') {
            quoted += '\\';
            quoted += static_cast<char>(c);
        } else if (control(i) || (i > 0 && control(i - 1) && word[i - 1] == '\xC2')) {
            quoted += "\\x";
            quoted += digits[c >> 4];
            quoted += digits[c & 0xF];
        } else {
            quoted += static_cast<char>(c);
        }
    }
    return quoted + "'";
}

std::vector<SystemHolder> MountPointsInside(const std::vector<MountLine>& mounts,
                                            const std::vector<std::string>& places) {
    std::vector<SystemHolder> holders;
    std::vector<std::string> seen;
    for (const MountLine& mount : mounts) {
        // Several mounts stacked on one point give a single holder, at the place in the table
        // where the point first appears.
        if (!BelowAny(mount.mountPoint, places) ||
            std::find(seen.begin(), seen.end(), mount.mountPoint) != seen.end())
            continue;
        seen.push_back(mount.mountPoint);
        SystemHolder holder;
        holder.kind = SystemHoldKind::MountPoint;
        holder.path = WideFromBytes(mount.mountPoint);
        holder.release.push_back(Command("umount", mount.mountPoint));
        holders.push_back(std::move(holder));
    }
    return holders;
}

// A layer folder that is itself one of the places counts here, unlike a mount point in
// MountPointsInside. An overlay gives one holder for each matching layer but is added to
// "overlays" once. Those pointers lead into "mounts", which must stay alive and unchanged while
// they are used; "overlays" may be null.
std::vector<SystemHolder> OverlayLayersInside(const std::vector<MountLine>& mounts,
                                              const std::vector<std::string>& places,
                                              std::vector<const MountLine*>* overlays) {
    std::vector<SystemHolder> holders;
    for (const MountLine& mount : mounts) {
        if (mount.fsType != "overlay") continue;
        bool used = false;
        for (const OverlayLayer& layer : ParseOverlayLayers(mount.superOptions)) {
            if (!InsideAny(layer.folder, places)) continue;
            used = true;
            SystemHolder holder;
            holder.kind = SystemHoldKind::OverlayLayer;
            holder.path = WideFromBytes(layer.folder);
            holder.holder = WideFromBytes(mount.mountPoint);
            holder.layer = WideFromBytes(layer.layer);
            holder.release.push_back(Command("umount", mount.mountPoint));
            holders.push_back(std::move(holder));
        }
        if (used && overlays) overlays->push_back(&mount);
    }
    return holders;
}

// Adds to the set without clearing it. An empty device list takes locks on every device. False
// means the table couldn't be read, so true with nothing added means no lock matched. The set
// keeps no device, so equal inode numbers on two of the devices can't be told apart.
bool LockedInodes(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& devices,
                  std::unordered_set<std::uint64_t>& inodes) {
    std::string text;
    if (!ReadFileAt(AT_FDCWD, "/proc/locks", text)) return false;
    std::size_t at = 0;
    while (at < text.size()) {
        const FdLock lock = ParseLockLine(NextLine(text, at));
        if (lock.valid &&
            (devices.empty() || std::find(devices.begin(), devices.end(),
                                          std::make_pair(lock.major, lock.minor)) != devices.end()))
            inodes.insert(lock.inode);
    }
    return true;
}

std::vector<SystemHolder> FindSystemHolders(const ScanTarget& target,
                                            const std::vector<MountLine>* mounts,
                                            const std::vector<std::string>& places) {
    std::vector<SystemHolder> holders;
    // Character devices and socket files are held by none of these; a block
    // device only as swap.
    if (target.node == NodeKind::CharDevice || target.node == NodeKind::Socket) return holders;
    const Matcher match{target, places};
    AddSwaps(match, holders);
    if (target.node == NodeKind::BlockDevice) return holders;
    AddLoopDevices(match, mounts, holders);
    AddInterpreters(match, holders);
    // Needs an identified file, because AddLayerFiles compares the layer's filesystem with the
    // target's device number.
    if (!target.isDirectory && target.identified && target.node == NodeKind::Other)
        AddLayerFiles(target, holders);
    // Without a mount table these two kinds are left out for a folder; unlike AddLoopDevices, this
    // step doesn't read one itself.
    if (target.isDirectory && mounts) {
        for (SystemHolder& holder : MountPointsInside(*mounts, places))
            holders.push_back(std::move(holder));
        for (SystemHolder& holder : OverlayLayersInside(*mounts, places))
            holders.push_back(std::move(holder));
    }
    return holders;
}

} // namespace lnx
