// Mount tables: where a path lies, and where a folder shows in a namespace.
#include "linux/Mounts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Places = std::vector<std::string>;

TEST(LinuxMounts, PathsAreInsideByWholeNames) {
    EXPECT_TRUE(lnx::AtOrUnder("/a/b", "/a"));
    EXPECT_TRUE(lnx::AtOrUnder("/a", "/a"));
    EXPECT_TRUE(lnx::AtOrUnder("/a", "/"));
    EXPECT_TRUE(lnx::AtOrUnder("/", "/"));
    EXPECT_FALSE(lnx::AtOrUnder("/ab", "/a"));
    EXPECT_FALSE(lnx::AtOrUnder("/", "/a"));
    EXPECT_FALSE(lnx::AtOrUnder("socket:[5]", "/"));
    EXPECT_FALSE(lnx::AtOrUnder("", "/"));
}

// The host: the root filesystem, a tmpfs at /mnt/t with a sub-folder of it
// bound at /mnt/b, /data of the root filesystem bound at /srv/vol, and a
// filesystem mounted over /hidden.
const char* const kHost = "1 0 254:0 / / rw - ext4 /dev/vda rw\n"
                          "2 1 0:40 / /mnt/t rw - tmpfs tmpfs rw\n"
                          "3 1 0:40 /sub /mnt/b rw - tmpfs tmpfs rw\n"
                          "4 1 254:0 /data /srv/vol rw - ext4 /dev/vda rw\n"
                          "5 1 0:41 / /hidden rw - tmpfs tmpfs rw\n"
                          "6 1 0:42 / /data/cache rw - tmpfs tmpfs rw\n"
                          "bad line\n";

TEST(LinuxMounts, APathLiesInTheTopmostMountThatHoldsIt) {
    const std::vector<lnx::MountLine> mounts = lnx::ParseMountTable(kHost);
    ASSERT_EQ(mounts.size(), 6u);
    struct Case {
        const char* path;
        std::uint32_t minor;
        const char* within;
    };
    const Case cases[] = {
        {"/", 0, "/"},
        {"/etc/passwd", 0, "/etc/passwd"},
        {"/mnt/t", 40, "/"},
        {"/mnt/t/sub/x", 40, "/sub/x"},
        {"/mnt/b/x", 40, "/sub/x"},
        {"/mnt/bx", 0, "/mnt/bx"},
        {"/srv/vol/f", 0, "/data/f"},
        {"/hidden/f", 41, "/f"},
    };
    for (const Case& c : cases) {
        const lnx::FsPlace place = lnx::LocatePath(mounts, c.path);
        ASSERT_TRUE(place.valid) << c.path;
        EXPECT_EQ(place.minor, c.minor) << c.path;
        EXPECT_EQ(place.within, c.within) << c.path;
    }
    EXPECT_FALSE(lnx::LocatePath(mounts, "relative").valid);
    EXPECT_TRUE(lnx::IsMountRoot(mounts, "/"));
    EXPECT_TRUE(lnx::IsMountRoot(mounts, "/mnt/t"));
    EXPECT_FALSE(lnx::IsMountRoot(mounts, "/mnt/b")); // a sub-folder mounted again
    EXPECT_FALSE(lnx::IsMountRoot(mounts, "/mnt"));
}

TEST(LinuxMounts, AFolderShowsWhereverItOrWhatIsInsideItIsMounted) {
    const std::vector<lnx::MountLine> host = lnx::ParseMountTable(kHost);
    const auto placesOf = [&](const char* path) {
        return lnx::PlacesOf(host, {lnx::LocatePath(host, path)}, "/");
    };
    EXPECT_EQ(placesOf("/data"), (Places{"/data", "/srv/vol"}));
    EXPECT_EQ(placesOf("/data/f"), (Places{"/data/f", "/srv/vol/f"}));
    EXPECT_EQ(placesOf("/mnt/t"), (Places{"/mnt/t", "/mnt/b"}));
    EXPECT_EQ(placesOf("/mnt/t/sub/deeper"), (Places{"/mnt/t/sub/deeper", "/mnt/b/deeper"}));
    EXPECT_EQ(placesOf("/mnt/t/other"), (Places{"/mnt/t/other"}));
    EXPECT_EQ(placesOf("/"), (Places{"/", "/srv/vol"}));
    // What the mount over /hidden covers shows nowhere.
    EXPECT_EQ(lnx::PlacesOf(host, {{true, 254, 0, "/hidden/x"}}, "/"), Places{});

    // Another namespace: its own filesystem at /data, the host's /data bound
    // at /volume, and the tmpfs mounted inside the host's /data at /cache.
    const std::vector<lnx::MountLine> other =
        lnx::ParseMountTable("20 0 0:50 / / rw - overlay overlay rw\n"
                             "21 20 0:51 / /data rw - tmpfs tmpfs rw\n"
                             "22 20 254:0 /data /volume rw - ext4 /dev/vda rw\n"
                             "23 20 0:42 / /cache rw - tmpfs tmpfs rw\n");
    const lnx::FsPlace data = lnx::LocatePath(host, "/data");
    const Places ownPlaces = lnx::PlacesOf(host, {data}, "/");
    const std::vector<lnx::FsPlace> inside = lnx::InsideOf(host, data, ownPlaces);
    ASSERT_EQ(inside.size(), 2u); // /data itself, and the tmpfs at /data/cache
    EXPECT_EQ(lnx::PlacesOf(other, inside, "/"), (Places{"/volume", "/cache"}));
    // The same table as a process with its root at /jail of that namespace
    // writes it: its places are paths of the namespace.
    EXPECT_EQ(lnx::PlacesOf(other, inside, "/jail"), (Places{"/jail/volume", "/jail/cache"}));
    // Only the host's filesystems: nothing of the other namespace's own.
    EXPECT_EQ(lnx::PlacesOf(other, {lnx::LocatePath(host, "/mnt/t")}, "/"), Places{});
}

} // namespace
