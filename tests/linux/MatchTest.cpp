// The matching rule over plain records: mount tables as their text, held
// things as the scan would read them. No processes, no root.
#include "linux/Match.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <string>
#include <vector>

namespace {

// Our namespace: the root filesystem, a tmpfs mounted over /d/sub (hiding
// what is under it), /data with a tmpfs at /data/cache, /data bound at
// /srv/vol, /dev, /dev bound into /jail/dev with its devpts below, a btrfs
// with two subvolumes, one of them bound again.
const char* const kOurs = "1 0 254:0 / / rw - ext4 /dev/vda rw\n"
                          "2 1 0:40 / /d/sub rw - tmpfs tmpfs rw\n"
                          "3 1 0:42 / /data/cache rw - tmpfs tmpfs rw\n"
                          "4 1 254:0 /data /srv/vol rw - ext4 /dev/vda rw\n"
                          "5 1 0:5 / /dev rw - devtmpfs udev rw\n"
                          "6 1 0:5 / /jail/dev rw - devtmpfs udev rw\n"
                          "7 6 0:6 / /jail/dev/pts rw - devpts devpts rw\n"
                          "8 1 0:30 /@home /home rw - btrfs /dev/vdb rw\n"
                          "9 1 0:30 /@home/u /srv/u rw - btrfs /dev/vdb rw\n";

// Another namespace, made as a copy of ours (ids 11..19), which then bound
// /data at /view with a tmpfs of its own at /view/sub, the cache at
// /view/cache and again at /store.
const char* const kOther = "11 0 254:0 / / rw - ext4 /dev/vda rw\n"
                           "15 11 0:5 / /dev rw - devtmpfs udev rw\n"
                           "16 11 0:5 / /jail/dev rw - devtmpfs udev rw\n"
                           "17 16 0:6 / /jail/dev/pts rw - devpts devpts rw\n"
                           "20 11 254:0 /data /view rw - ext4 /dev/vda rw\n"
                           "21 20 0:77 / /view/sub rw - tmpfs tmpfs rw\n"
                           "22 20 0:42 / /view/cache rw - tmpfs tmpfs rw\n"
                           "23 11 0:42 / /store rw - tmpfs tmpfs rw\n";

ScanTarget Folder(const std::wstring& path, bool mountRoot = false) {
    ScanTarget target;
    target.path = path;
    target.isDirectory = true;
    target.identified = true;
    target.isMountRoot = mountRoot;
    return target;
}

lnx::Rule RuleOf(const ScanTarget& target) {
    lnx::TargetFacts facts;
    facts.ownMounts = lnx::ParseMountTable(kOurs);
    return lnx::RuleFor(target, std::move(facts));
}

lnx::Held Through(std::uint64_t mountId, std::string_view path) {
    lnx::Held held;
    held.path = path;
    held.stated = true;
    held.hasMount = mountId != 0;
    held.mountId = mountId;
    return held;
}

struct Case {
    const wchar_t* folder;
    bool ownNamespace;     // else the other one, its root at the namespace's root
    std::uint64_t mountId; // 0: not known (a kernel without STATX_MNT_ID)
    const char* path;
    bool inside;
};

TEST(LinuxMatch, AFolderHoldsWhatIsInsideItByTheMountItWasOpenedThrough) {
    const Case cases[] = {
        // Over a mount: the file hidden under the tmpfs is the folder's
        // filesystem's, not the tmpfs's; by its text it would be either.
        {L"/d/sub/", true, 1, "/d/sub/u", false},
        {L"/d/sub/", true, 2, "/d/sub/u", true},
        {L"/d/", true, 1, "/d/sub/u", true},
        {L"/d/", true, 2, "/d/sub/top", true},
        {L"/d/", true, 1, "/dx/u", false},
        // Detached (lazily unmounted): in no table, inside nothing.
        {L"/d/", true, 99, "/d/x", false},
        // Without mount ids, the text decides.
        {L"/d/sub/", true, 0, "/d/sub/u", true},
        {L"/d/", true, 0, "/other", false},
        // The folder's own filesystem through any mount: a bind mount.
        {L"/data/", true, 4, "/srv/vol/f", true},
        {L"/data/x/", true, 4, "/srv/vol/x/f", true},
        {L"/data/x/", true, 4, "/srv/vol/y/f", false},
        {L"/data/", true, 3, "/data/cache/c", true},
        // /dev bound into a chroot: through the chroot's /dev only, here
        // and in a copy of this namespace.
        {L"/jail/", true, 6, "/jail/dev/null", true},
        {L"/jail/", true, 7, "/jail/dev/pts/0", true},
        {L"/jail/", true, 5, "/dev/null", false},
        {L"/jail/", false, 16, "/jail/dev/null", true},
        {L"/jail/", false, 17, "/jail/dev/pts/0", true},
        {L"/jail/", false, 15, "/dev/null", false},
        // A bound folder with a mount of that namespace's own below it.
        {L"/data/", false, 20, "/view/real.txt", true},
        {L"/data/", false, 21, "/view/sub/own.txt", false},
        // A filesystem mounted inside the folder: through the mount below
        // the folder's place there, not where else it is mounted.
        {L"/data/", false, 22, "/view/cache/c", true},
        {L"/data/", false, 23, "/store/c", false},
        {L"/data/", false, 99, "/view/real.txt", false},
        // btrfs: the subvolume's place within its filesystem, by any mount.
        {L"/home/u/", true, 8, "/home/u/f", true},
        {L"/home/u/", true, 9, "/srv/u/f", true},
        {L"/home/v/", true, 9, "/srv/u/f", false},
    };
    for (const Case& c : cases) {
        const lnx::Rule rule = RuleOf(Folder(c.folder));
        const lnx::FolderView view = c.ownNamespace
                                         ? lnx::OwnView(rule, lnx::ParseMountTable(kOurs))
                                         : lnx::OtherView(rule, lnx::ParseMountTable(kOther), "/");
        EXPECT_EQ(lnx::InsideFolder(rule, view, Through(c.mountId, c.path), false), c.inside)
            << c.path << " through " << c.mountId;
    }
}

TEST(LinuxMatch, ATableThatLeavesMountsOutCannotCallOneDetached) {
    // The table of a process whose root is /jail shows only the mounts below
    // it, written from there: here a bind mount of /jail/sub, not the root
    // filesystem the jail is on.
    const lnx::Rule rule = RuleOf(Folder(L"/jail/"));
    const lnx::FolderView jailed = lnx::OtherView(
        rule, lnx::ParseMountTable("12 11 254:0 /jail/sub /sub rw - ext4 /dev/vda rw\n"), "/jail");
    EXPECT_TRUE(lnx::InsideFolder(rule, jailed, Through(12, "/jail/sub/x"), false));
    EXPECT_TRUE(lnx::InsideFolder(rule, jailed, Through(11, "/jail/sub/y"), false));
    EXPECT_FALSE(lnx::InsideFolder(rule, jailed, Through(11, "/etc/x"), false));
}

TEST(LinuxMatch, ADeletedEntryIsInsideNoFolderUnlessItsNameOnlyEndsSo) {
    const lnx::Rule rule = RuleOf(Folder(L"/d/"));
    const lnx::FolderView view = lnx::OwnView(rule, lnx::ParseMountTable(kOurs));
    lnx::Held held = Through(1, "/d/x (deleted)");
    held.links = 0;
    EXPECT_FALSE(lnx::MayBeStillNamed(held));
    EXPECT_FALSE(lnx::InsideFolder(rule, view, held, true));
    held.links = 1;
    EXPECT_TRUE(lnx::MayBeStillNamed(held));
    EXPECT_TRUE(lnx::InsideFolder(rule, view, held, true));
    EXPECT_FALSE(lnx::InsideFolder(rule, view, held, false));
    EXPECT_FALSE(lnx::MayBeStillNamed(Through(1, "/d/x")));
}

TEST(LinuxMatch, ATargetOnAMountOfNoTableOfOursIsMatchedThroughThatMount) {
    ScanTarget target = Folder(L"/proc/7/root/build/");
    target.mountId = 40;
    target.mountedAs = L"/build";
    target.device = makedev(0, 50);
    target.inode = 2;
    const lnx::Rule rule = RuleOf(target);
    EXPECT_FALSE(rule.byPath);
    EXPECT_TRUE(rule.byStat);
    EXPECT_TRUE(lnx::SameMountHits(rule, Through(40, "/build/x")));
    EXPECT_TRUE(lnx::SameMountHits(rule, Through(40, "/build")));
    EXPECT_FALSE(lnx::SameMountHits(rule, Through(40, "/buildx")));
    EXPECT_FALSE(lnx::SameMountHits(rule, Through(1, "/build/x"))); // ours of that name
    lnx::Held gone = Through(40, "/build/x (deleted)");
    gone.links = 0;
    EXPECT_FALSE(lnx::SameMountHits(rule, gone));
    // The folder itself, by any mount.
    lnx::Held folder = Through(41, "/elsewhere");
    folder.device = target.device;
    folder.inode = target.inode;
    EXPECT_EQ(lnx::NodeHits(rule, folder), lnx::NodeMatch::Yes);
}

TEST(LinuxMatch, NodesByIdentityFileSystemAndDeviceNumber) {
    ScanTarget file;
    file.path = L"/d/f";
    file.identified = true;
    file.device = makedev(254, 0);
    file.inode = 12;
    ScanTarget terminal = file;
    terminal.node = NodeKind::CharDevice;
    terminal.device = makedev(0, 25);
    terminal.deviceNumber = makedev(136, 0);
    ScanTarget disk = file;
    disk.node = NodeKind::BlockDevice;
    disk.deviceNumber = makedev(7, 0);
    const auto held = [](unsigned major, unsigned minor, std::uint64_t inode, std::uint32_t mode,
                         std::uint64_t number) {
        lnx::Held h = Through(1, "/x");
        h.device = makedev(major, minor);
        h.inode = inode;
        h.mode = mode;
        h.deviceNumber = number;
        return h;
    };
    lnx::TargetFacts onDevpts;
    onDevpts.onDevpts = true;
    const lnx::Rule byFile = RuleOf(file);
    const lnx::Rule byTerminal = lnx::RuleFor(terminal, onDevpts);
    const lnx::Rule byDisk = RuleOf(disk);
    struct NodeCase {
        const lnx::Rule* rule;
        lnx::Held held;
        lnx::NodeMatch match;
    };
    const NodeCase cases[] = {
        {&byFile, held(254, 0, 12, S_IFREG, 0), lnx::NodeMatch::Yes},
        {&byFile, held(254, 1, 12, S_IFREG, 0), lnx::NodeMatch::No},
        {&byFile, held(254, 0, 13, S_IFREG, 0), lnx::NodeMatch::No},
        {&byTerminal, held(0, 25, 3, S_IFCHR, makedev(136, 0)), lnx::NodeMatch::Yes},
        {&byTerminal, held(0, 26, 3, S_IFCHR, makedev(136, 0)), lnx::NodeMatch::UnlessOtherDevpts},
        {&byTerminal, held(0, 25, 3, S_IFCHR, makedev(136, 1)), lnx::NodeMatch::No},
        {&byTerminal, held(0, 25, 3, S_IFBLK, makedev(136, 0)), lnx::NodeMatch::No},
        // A mounted block device: its node, and what is open on it.
        {&byDisk, held(0, 5, 9, S_IFBLK, makedev(7, 0)), lnx::NodeMatch::Yes},
        {&byDisk, held(7, 0, 99, S_IFREG, 0), lnx::NodeMatch::Yes},
    };
    for (const NodeCase& c : cases)
        EXPECT_EQ(lnx::NodeHits(*c.rule, c.held), c.match)
            << major(c.held.device) << ":" << minor(c.held.device) << " " << c.held.inode;
}

TEST(LinuxMatch, AMappingIsTheFileItselfWhereItsMapsLineGivesAnotherDevice) {
    // btrfs: maps gives the superblock's device 0:62, the file is on 0:63.
    ScanTarget program;
    program.path = L"/mnt/b/prog";
    program.identified = true;
    program.device = makedev(0, 63);
    program.inode = 257;
    const lnx::Rule rule = RuleOf(program);
    const lnx::MapsLine line =
        lnx::ParseMapsLine("5581e000-55820000 r-xp 00000000 00:3e 257 /mnt/b/prog");
    ASSERT_TRUE(line.valid);
    EXPECT_EQ(line.range, "5581e000-55820000");
    EXPECT_FALSE(lnx::MapsLineHits(rule, line));
    EXPECT_TRUE(lnx::MappedFileHits(rule, {true, makedev(0, 63), 257, S_IFREG, 0}));
    EXPECT_FALSE(lnx::MappedFileHits(rule, {true, makedev(0, 64), 257, S_IFREG, 0}));
    EXPECT_FALSE(lnx::MappedFileHits(rule, {false, makedev(0, 63), 257, S_IFREG, 0}));
    // Only a mapping of the same inode number is worth asking about; an
    // overlay may set the high bits of its own.
    EXPECT_TRUE(lnx::MappingMayBeTarget(rule, line));
    EXPECT_FALSE(lnx::MappingMayBeTarget(
        rule, lnx::ParseMapsLine("5581e000-55820000 r-xp 00000000 00:3e 258 /mnt/b/other")));
    ScanTarget onOverlay = program;
    onOverlay.inode = (std::uint64_t{3} << 60) | 257;
    EXPECT_TRUE(lnx::MappingMayBeTarget(RuleOf(onOverlay), line));
    // Where the two agree, the line alone says it.
    program.device = makedev(0, 62);
    EXPECT_TRUE(lnx::MapsLineHits(RuleOf(program), line));
    // A mapped device node by the node's own kind and number.
    ScanTarget zero = program;
    zero.node = NodeKind::CharDevice;
    zero.deviceNumber = makedev(1, 5);
    EXPECT_TRUE(lnx::MappingMayBeTarget(RuleOf(zero), line)); // any node of the device
    EXPECT_TRUE(
        lnx::MappedFileHits(RuleOf(zero), {true, makedev(0, 5), 4, S_IFCHR, makedev(1, 5)}));
    EXPECT_FALSE(
        lnx::MappedFileHits(RuleOf(zero), {true, makedev(0, 5), 4, S_IFBLK, makedev(1, 5)}));
}

} // namespace
