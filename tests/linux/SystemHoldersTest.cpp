// What the system holds, from a mount table: the mount points inside a
// folder and the layers of overlays; and the commands that let them go.
#include "linux/SystemHolders.h"

#include "linux/Mounts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Feeds hand-written mount tables to the parser and checks what the two queries find in them,
// mount points strictly below a folder and overlay layers at or below it, along with the quoting
// of the commands that release them. Table turns the text into parsed lines, a query picks the
// holders out of those, and Paths reduces the holders to their paths, so that one comparison
// covers both the selection and its order. Nothing is mounted.
std::vector<lnx::MountLine> Table(const std::string& text) {
    return lnx::ParseMountTable(text);
}

std::vector<std::wstring> Paths(const std::vector<SystemHolder>& holders) {
    std::vector<std::wstring> paths;
    for (const SystemHolder& holder : holders)
        paths.push_back(holder.path);
    return paths;
}

TEST(LinuxSystemHolders, MountPointsBelowTheFolderOnceEachNotAtIt) {
    const auto mounts = Table("1 0 254:0 / / rw - ext4 /dev/vda rw\n"
                              "2 1 0:40 / /data rw - tmpfs t rw\n"
                              "3 2 0:41 / /data/in rw - tmpfs t rw\n"
                              "4 3 0:42 / /data/in rw - tmpfs t rw\n"
                              "5 3 0:43 / /data/in/deep\\040er rw - tmpfs t rw\n"
                              "6 1 0:44 / /database rw - tmpfs t rw\n"
                              "7 1 0:45 / /copy/in rw - tmpfs t rw\n");
    const std::vector<SystemHolder> inside = lnx::MountPointsInside(mounts, {"/data"});
    EXPECT_EQ(Paths(inside), (std::vector<std::wstring>{L"/data/in", L"/data/in/deep er"}));
    EXPECT_EQ(inside[1].kind, SystemHoldKind::MountPoint);
    EXPECT_EQ(inside[1].release, std::vector<std::wstring>{L"umount '/data/in/deep er'"});
    // Where the folder shows twice, below either place.
    EXPECT_EQ(Paths(lnx::MountPointsInside(mounts, {"/data", "/copy"})),
              (std::vector<std::wstring>{L"/data/in", L"/data/in/deep er", L"/copy/in"}));
    // The root folder has every other mount inside it.
    EXPECT_EQ(lnx::MountPointsInside(mounts, {"/"}).size(), 5u);
    // A mount exactly at the folder is not inside it, and nothing is mounted further down.
    EXPECT_TRUE(lnx::MountPointsInside(mounts, {"/data/in/deep er"}).empty());
}

TEST(LinuxSystemHolders, OverlayLayersAtOrUnderTheFolderAndTheOverlaysThatUseThem) {
    // The layers come from the options after the file system type. lowerdir is a list split at
    // colons, so /srv/l1 counts for /srv while /other/l2 does not. The last line has a lowerdir
    // too, but its type is tmpfs, so it is no overlay.
    const auto mounts =
        Table("1 0 254:0 / / rw - ext4 /dev/vda rw\n"
              "2 1 0:50 / /merged rw - overlay overlay "
              "rw,lowerdir=/srv/l1:/other/l2,upperdir=/srv/up,workdir=/srv/work\n"
              "3 1 0:51 / /m2 rw - overlay overlay rw,lowerdir=/elsewhere,upperdir=/x,workdir=/y\n"
              "4 1 0:52 / /fake rw - tmpfs t rw,lowerdir=/srv/l1\n");
    std::vector<const lnx::MountLine*> overlays;
    const std::vector<SystemHolder> layers = lnx::OverlayLayersInside(mounts, {"/srv"}, &overlays);
    EXPECT_EQ(Paths(layers), (std::vector<std::wstring>{L"/srv/l1", L"/srv/up", L"/srv/work"}));
    EXPECT_EQ(layers[0].layer, L"lower");
    EXPECT_EQ(layers[1].layer, L"upper");
    EXPECT_EQ(layers[2].layer, L"work");
    EXPECT_EQ(layers[0].holder, L"/merged");
    EXPECT_EQ(layers[0].release, std::vector<std::wstring>{L"umount /merged"});
    // Three layers of one overlay still give a single entry here. The size is asserted because the
    // next line indexes the vector.
    ASSERT_EQ(overlays.size(), 1u);
    EXPECT_EQ(overlays[0]->mountPoint, "/merged");
    // The layer itself as the target; a folder inside a layer holds none.
    EXPECT_EQ(Paths(lnx::OverlayLayersInside(mounts, {"/other/l2"})),
              std::vector<std::wstring>{L"/other/l2"});
    EXPECT_TRUE(lnx::OverlayLayersInside(mounts, {"/srv/l1/sub"}).empty());
    // /sr is only the beginning of the text /srv; a match has to end at a path component.
    EXPECT_TRUE(lnx::OverlayLayersInside(mounts, {"/sr"}).empty());
}

TEST(LinuxSystemHolders, ShellWordsReadBackAsTheName) {
    struct Case {
        std::string word, shown;
    };
    // Three forms are expected: bare, single quotes, and $'...' once a control character is in the
    // word. Inside single quotes a quote is written '\'', which closes, escapes and reopens them.
    // \x takes at most two hex digits, so \x0ab reads back as a newline and the letter b. The
    // bytes c2 85 are the control character U+0085 and get escaped, while those of é stay as they
    // are.
    const Case cases[] = {
        {"/dev/loop3", "/dev/loop3"},
        {"/data/a,b:c=d+e@f%g", "/data/a,b:c=d+e@f%g"},
        {"/data/caf\xc3\xa9", "/data/caf\xc3\xa9"},
        {"/my disk", "'/my disk'"},
        {"/it's", "'/it'\\''s'"},
        {"/$HOME*;&|>", "'/$HOME*;&|>'"},
        {"", "''"},
        {"/a\nb", "$'/a\\x0ab'"},
        {"/q'\\\x7f", "$'/q\\'\\\\\\x7f'"},
        {"/c1\xc2\x85", "$'/c1\\xc2\\x85'"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(lnx::ShellWord(c.word), c.shown) << c.word;
}

} // namespace
