// The target as typed, resolved: canonical, identified, and of its kind.
#include "tests/linux/LinuxTestSupport.h"

#include "core/System.h"
#include "linux/Files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

using namespace lnxtest;

// Resolves targets against real files, folders, links and a device node, and compares the path,
// device and inode found with what stat reports. The fixture makes the temporary folder the
// current directory, so that the tests can create and resolve entries by relative name. The old
// directory is recorded before the change and restored before the base class tears down.
class LinuxResolve : public TempFolderTest {
  protected:
    // A failed ASSERT here keeps googletest from running the test body, so no test creates its
    // files in some other directory.
    void SetUp() override {
        TempFolderTest::SetUp();
        previous = CurrentDirectory();
        ASSERT_EQ(::chdir(folder.c_str()), 0);
    }
    // EXPECT rather than ASSERT: if the way back fails, the function goes on and the base class
    // still gets its TearDown.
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
    // A relative link text is read from the folder the link lies in, so these hold whatever the
    // current directory is. to-dir has an absolute text to cover that kind as well. A link may be
    // made before its target exists, which gives the dangling one.
    ASSERT_EQ(::symlink("file.txt", "to-file"), 0);
    ASSERT_EQ(::symlink((folder + "/dir").c_str(), "to-dir"), 0);
    ASSERT_EQ(::symlink("dir/inner", "to-inner"), 0);
    ASSERT_EQ(::symlink("missing", "dangling"), 0);
    struct Case {
        std::string typed;
        std::string path; // empty: no target
        bool directory;
    };
    // The path of a folder ends in one slash and that of a file in none. to-inner leads to
    // dir/inner, so to-inner/.. is dir; cutting the text instead would give the temporary folder.
    // In the same way missing/../file.txt has no target, although its shortened text would name an
    // existing file.
    const Case cases[] = {
        {"file.txt", file, false},
        {"to-file", file, false},
        {folder + "/./file.txt", file, false},
        {"dir", folder + "/dir/", true},
        {"dir/", folder + "/dir/", true},
        {"to-dir", folder + "/dir/", true},
        // ".." after a link is the parent of where the link led.
        {"to-inner/..", folder + "/dir/", true},
        {"to-inner/../inner", folder + "/dir/inner/", true},
        {"to-inner/../../file.txt", file, false},
        {"dir/../file.txt", file, false},
        {".//dir///inner/.", folder + "/dir/inner/", true},
        {"missing/../file.txt", "", false},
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
        // The expected path is asked, not the typed one, so the identity is checked independently
        // of how the target was written.
        ASSERT_EQ(::stat(c.path.c_str(), &info), 0);
        EXPECT_TRUE(target->identified);
        EXPECT_EQ(target->device, info.st_dev) << c.typed;
        EXPECT_EQ(target->inode, info.st_ino) << c.typed;
        EXPECT_EQ(target->isMountRoot, c.path == "/") << c.typed;
    }
    // /proc is a file system of its own, which shows that a mount root other than / is recognised.
    EXPECT_TRUE(sys::ResolveTarget(L"/proc")->isMountRoot);
}

// A tree deeper than one path the kernel takes or gives back: made and
// entered name by name.
TEST_F(LinuxResolve, TargetsInATreeDeeperThanOnePathTakes) {
    // 30 names of 200 characters with 29 slashes between them make 6029 characters, above the 4096
    // of PATH_MAX, while each name stays below the limit of 255 for a single one.
    const std::string name(200, 'd');
    std::string relative;
    lnx::Fd dir(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int level = 0; level < 30; ++level) {
        ASSERT_EQ(::mkdirat(dir.Get(), name.c_str(), 0755), 0);
        // The next level is opened from the old descriptor before the assignment replaces it, so
        // no step needs a path longer than one name.
        dir = lnx::Fd(::openat(dir.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(dir);
        relative += (relative.empty() ? "" : "/") + name;
    }
    const lnx::Fd deep(::openat(dir.Get(), "deep.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(deep);
    ASSERT_GT(relative.size(), std::size_t{PATH_MAX});
    struct stat info {};
    // The identity to compare with is read through the descriptor, since stat would refuse a path
    // this long.
    ASSERT_EQ(::fstat(deep.Get(), &info), 0);

    const std::optional<ScanTarget> file = sys::ResolveTarget(Wide(relative + "/deep.txt"));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->path, Wide(folder + "/" + relative + "/deep.txt"));
    EXPECT_EQ(file->inode, info.st_ino);
    EXPECT_FALSE(file->isDirectory);
    const std::optional<ScanTarget> tree = sys::ResolveTarget(Wide(relative + "/"));
    ASSERT_TRUE(tree);
    EXPECT_EQ(tree->path, Wide(folder + "/" + relative + "/"));
    EXPECT_FALSE(sys::ResolveTarget(Wide(relative + "/missing.txt")));
    // A link at the end is named by its own name; it stands for its file.
    ASSERT_EQ(::symlinkat("deep.txt", dir.Get(), "link.txt"), 0);
    // Unlike to-file in the shallow test, which resolves to the path of its file, the path here
    // keeps link.txt while the inode is that of deep.txt.
    const std::optional<ScanTarget> link = sys::ResolveTarget(Wide(relative + "/link.txt"));
    ASSERT_TRUE(link);
    EXPECT_EQ(link->path, Wide(folder + "/" + relative + "/link.txt"));
    EXPECT_EQ(link->inode, info.st_ino);

    // From inside the tree, where the current folder has no path the kernel
    // gives back.
    ASSERT_EQ(::fchdir(dir.Get()), 0);
    // These checks come last: with the current directory at the bottom of the tree, the relative
    // path used above no longer starts in the right place.
    const std::optional<ScanTarget> here = sys::ResolveTarget(L"deep.txt");
    ASSERT_TRUE(here);
    EXPECT_EQ(here->path, file->path);
    EXPECT_EQ(sys::ResolveTarget(L".")->path, tree->path);
    EXPECT_FALSE(sys::ResolveTarget(L"missing.txt"));
}

TEST_F(LinuxResolve, TheKindOfATarget) {
    if (::geteuid() != 0) {
        std::printf("not root: no device node can be made here\n");
        GTEST_SKIP();
    }
    ASSERT_EQ(::mknod("zero", S_IFCHR | 0600, makedev(1, 5)), 0);
    Make("plain.txt");
    const std::optional<ScanTarget> zero = sys::ResolveTarget(L"zero");
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->node, NodeKind::CharDevice);
    // deviceNumber is the device the node stands for, major 1 and minor 5 as given to mknod, not
    // the device of the file system the node lies on.
    EXPECT_EQ(zero->deviceNumber, makedev(1, 5));
    EXPECT_EQ(sys::ResolveTarget(L"plain.txt")->node, NodeKind::Other);
}

} // namespace
