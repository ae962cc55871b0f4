// The target as typed, resolved: canonical, identified, and of its kind.
#include "tests/linux/LinuxTestSupport.h"

#include "core/System.h"
#include "linux/Target.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

using namespace lnxtest;

TEST(LinuxTarget, LexicalPathsKeepATrailingSeparator) {
    const std::wstring here = L"/w/here";
    struct Case {
        std::wstring typed;
        std::wstring full;
    };
    const Case cases[] = {
        {L"/a/b.txt", L"/a/b.txt"},
        {L"/a//b///c", L"/a/b/c"},
        {L"//a", L"/a"},
        {L"/a/./b/.", L"/a/b"},
        {L"/a/b/../c", L"/a/c"},
        {L"/a/b/..", L"/a"},
        {L"/../../a", L"/a"},
        {L"/..", L"/"},
        {L"/.", L"/"},
        {L"/a/b/./", L"/a/b/"},
        {L"/a/b/../..", L"/"},
        {L"/", L"/"},
        {L"//", L"/"},
        {L"/a/b/", L"/a/b/"},
        {L"/a/b//", L"/a/b/"},
        {L"/a/b/../", L"/a/"},
        {L"/a/.../b", L"/a/.../b"},
        {L"/a/.hidden/..x", L"/a/.hidden/..x"},
        {L"/A/a", L"/A/a"},
        {L"b.txt", L"/w/here/b.txt"},
        {L"./x//y/", L"/w/here/x/y/"},
        {L".", L"/w/here"},
        {L"./", L"/w/here/"},
        {L"..", L"/w"},
        {L"../", L"/w/"},
        {L"\\x", L"/w/here/\\x"}, // a backslash is a character of the name
        {Units({'c', 0xDCE9}), L"/w/here/" + Units({'c', 0xDCE9})},
    };
    for (const Case& c : cases)
        EXPECT_EQ(lnx::LexicalPath(c.typed, here), c.full) << lnx::BytesFromWide(c.typed);
}

TEST(LinuxTarget, MountRootsAreFoundInTheMountTable) {
    const std::string info = "1 0 254:0 / / rw - ext4 /dev/vda rw\n"
                             "2 1 0:40 / /mnt/t rw - tmpfs tmpfs rw\n"
                             "3 1 0:40 /sub /mnt/b rw - tmpfs tmpfs rw\n";
    EXPECT_TRUE(lnx::IsMountRoot(info, "/"));
    EXPECT_TRUE(lnx::IsMountRoot(info, "/mnt/t"));
    EXPECT_FALSE(lnx::IsMountRoot(info, "/mnt/b")); // a sub-folder mounted again
    EXPECT_FALSE(lnx::IsMountRoot(info, "/mnt"));
}

class LinuxResolve : public TempFolderTest {
  protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        previous = CurrentDirectory();
        ASSERT_EQ(::chdir(folder.c_str()), 0);
    }
    void TearDown() override {
        EXPECT_EQ(::chdir(previous.c_str()), 0);
        TempFolderTest::TearDown();
    }
    std::string previous;
};

TEST_F(LinuxResolve, TargetsAreCanonicalAndIdentified) {
    const std::string file = Make("file.txt");
    ASSERT_EQ(::mkdir("dir", 0755), 0);
    ASSERT_EQ(::mkdir("dir/inner", 0755), 0);
    ASSERT_EQ(::symlink("file.txt", "to-file"), 0);
    ASSERT_EQ(::symlink((folder + "/dir").c_str(), "to-dir"), 0);
    ASSERT_EQ(::symlink("dir/inner", "to-inner"), 0);
    ASSERT_EQ(::symlink("missing", "dangling"), 0);
    struct Case {
        std::string typed;
        std::string path; // empty: no target
        bool directory;
    };
    const Case cases[] = {
        {"file.txt", file, false},
        {"to-file", file, false},
        {folder + "/./file.txt", file, false},
        {"dir", folder + "/dir/", true},
        {"dir/", folder + "/dir/", true},
        {"to-dir", folder + "/dir/", true},
        // ".." is taken by its name first: to-inner/.. is this folder.
        {"to-inner/..", folder + "/", true},
        {"to-inner/../inner", "", false},
        {"/", "/", true},
        {"dangling", "", false},
        {"missing", "", false},
        {"file.txt/", "", false},
        {"", "", false},
    };
    for (const Case& c : cases) {
        const std::optional<ScanTarget> target = sys::ResolveTarget(Wide(c.typed));
        if (c.path.empty()) {
            EXPECT_FALSE(target) << c.typed;
            continue;
        }
        ASSERT_TRUE(target) << c.typed;
        EXPECT_EQ(target->path, Wide(c.path)) << c.typed;
        EXPECT_EQ(target->isDirectory, c.directory) << c.typed;
        struct stat info {};
        ASSERT_EQ(::stat(c.path.c_str(), &info), 0);
        EXPECT_TRUE(target->identified);
        EXPECT_EQ(target->device, info.st_dev) << c.typed;
        EXPECT_EQ(target->inode, info.st_ino) << c.typed;
        EXPECT_EQ(target->isMountRoot, c.path == "/") << c.typed;
    }
    EXPECT_TRUE(sys::ResolveTarget(L"/proc")->isMountRoot);
}

TEST_F(LinuxResolve, DeviceNodesInsideAFolderAndTheKindOfATarget) {
    if (::geteuid() != 0) {
        std::printf("not root: no device node can be made here\n");
        GTEST_SKIP();
    }
    ASSERT_EQ(::mkdir("inner", 0755), 0);
    ASSERT_EQ(::mknod("inner/zero", S_IFCHR | 0600, makedev(1, 5)), 0);
    ASSERT_EQ(::mknod("null", S_IFCHR | 0600, makedev(1, 3)), 0);
    ASSERT_EQ(::symlink("/dev/full", "to-full"), 0); // links are not followed
    Make("plain.txt");
    const lnx::DeviceNodes nodes = lnx::DeviceNodesIn(folder + "/");
    EXPECT_EQ(nodes, (lnx::DeviceNodes{{{S_IFCHR, makedev(1, 5)}, folder + "/inner/zero"},
                                       {{S_IFCHR, makedev(1, 3)}, folder + "/null"}}));
    const std::optional<ScanTarget> zero = sys::ResolveTarget(L"inner/zero");
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->node, NodeKind::CharDevice);
    EXPECT_EQ(zero->deviceNumber, makedev(1, 5));
    EXPECT_EQ(sys::ResolveTarget(L"plain.txt")->node, NodeKind::Other);
}

} // namespace
