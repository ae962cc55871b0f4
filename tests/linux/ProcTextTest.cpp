// The reading of /proc text: stat, status, maps, mountinfo and socket links.
#include "linux/ProcText.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// Feeds literal text in the formats of /proc to the parsers of linux/ProcText.h and compares the
// returned records field by field. Most tests walk a local table of cases, and each parser of a
// record reports unusable text through its `valid` flag, so a bad line is a normal result and not
// an error. The tests share no state and can run in any order. Expectations inside the loops print
// the case's label or input, which tells the failing row apart from its neighbours.
TEST(LinuxProcText, StatFindsItsFieldsAfterTheLastParenthesis) {
    // Fields 3..22: state, ppid, pgrp, session, tty, tpgid, flags (9), ...,
    // num_threads (20), itrealvalue, starttime (22), and more after it.
    const std::string tail =
        " S 1 2 3 4 5 4202560 7 8 9 10 11 12 13 14 15 16 3 0 98765 1000 2000\n";
    struct Case {
        const char* what;
        std::string text;
        bool valid;
        std::string command;
    };
    // The second name itself contains ") S 1", so a cut at the first closing parenthesis would
    // give the command "a" and shift the numbers; the cut at the last one gives "a) S 1 (b c)". In
    // the case cut short, the final 0 is field 21, so field 22, the start time, is absent and the
    // whole record is refused.
    const Case cases[] = {
        {"plain", "42 (sleep)" + tail, true, "sleep"},
        {"spaces and parentheses", "42 (a) S 1 (b c))" + tail, true, "a) S 1 (b c)"},
        {"newline inside the name", "42 (two\nlines)" + tail, true, "two\nlines"},
        {"empty name", "42 ()" + tail, true, ""},
        {"no parentheses", "42 sleep" + tail, false, ""},
        {"cut before the start time", "42 (x) S 1 2 3 4 5 4202560 7 8 9 10 11 12 13 14 15 16 3 0",
         false, ""},
        {"letters in a number", "42 (x) S 1 2 3 4 5 42x 7 8 9 10 11 12 13 14 15 16 3 0 98765\n",
         false, ""},
        {"a group that is no number",
         "42 (x) S 1 2- 3 4 5 4202560 7 8 9 10 11 12 13 14 15 16 3 0 98765\n", false, ""},
        {"nothing", "", false, ""},
        {"a lone parenthesis", ")(", false, ""},
    };
    for (const Case& c : cases) {
        const lnx::StatRecord stat = lnx::ParseStat(c.text);
        EXPECT_EQ(stat.valid, c.valid) << c.what;
        // After a refusal only the flag is compared; the other fields have no expected value.
        if (!c.valid) continue;
        EXPECT_EQ(stat.pid, 42u) << c.what;
        EXPECT_EQ(std::string(stat.command), c.command) << c.what;
        EXPECT_EQ(stat.state, 'S') << c.what;
        EXPECT_EQ(stat.parentPid, 1u) << c.what;
        EXPECT_EQ(stat.group, 2u) << c.what;
        EXPECT_EQ(stat.session, 3u) << c.what;
        // The tail's numbers differ from field to field, so a parser that is off by one shows at
        // once: group 2, session 3, terminal 4, then the 5 (tpgid) is passed over before the
        // flags.
        EXPECT_EQ(stat.terminal, 4u) << c.what;
        EXPECT_EQ(stat.flags, 4202560u) << c.what;
        EXPECT_EQ(stat.threads, 3u) << c.what;
        EXPECT_EQ(stat.startTime, 98765u) << c.what;
    }
    // Field 8 is -1 in this line. The negative number must not stop the parser from delivering the
    // flags that follow it.
    EXPECT_NE(
        lnx::ParseStat("2 (kthreadd) S 0 0 0 0 -1 2129984 0 0 0 0 0 0 0 0 20 0 1 0 3 0 0\n").flags &
            lnx::kKernelThreadFlag,
        0u);
}

TEST(LinuxProcText, StatusGivesTheRealAndEffectiveUid) {
    // The Uid: line holds four ids, the real one first and the effective one second. They differ
    // here (1000 and 0), so swapping them would fail.
    const lnx::StatusIds ids =
        lnx::ParseStatusUid("Name:\tx\nUmask:\t0022\nUid:\t1000\t0\t0\t0\nGid:\t5\t5\t5\t5\n");
    ASSERT_TRUE(ids.valid);
    EXPECT_EQ(ids.realUid, 1000u);
    EXPECT_EQ(ids.effectiveUid, 0u);
    // A name holding "Uid:" is on the Name: line, never at a line start.
    EXPECT_EQ(lnx::ParseStatusUid("Name:\tUid:\t7\nUid:\t8\t9\t9\t9\n").realUid, 8u);
    EXPECT_FALSE(lnx::ParseStatusUid("Name:\tx\n").valid);
    EXPECT_FALSE(lnx::ParseStatusUid("Uid:\t\n").valid);
    // 99999999999 is above 4294967295, the largest 32-bit id. It must be refused, since a wrapped
    // value would name some other account.
    EXPECT_FALSE(lnx::ParseStatusUid("Uid:\t99999999999\t0\t0\t0\n").valid);
}

TEST(LinuxProcText, MapsLinesCarryDeviceInodeAndTheEscapedPath) {
    struct Case {
        std::string line;
        bool valid;
        // Maps lines write both device numbers in hexadecimal, so "103:0a" is 0x103 and 0x0a,
        // while the inode after them is decimal.
        std::uint32_t major, minor;
        std::uint64_t inode;
        std::string path; // unescaped
    };
    // The doubled backslash puts the four characters \012 into the line, the octal escape for a
    // newline. The padding before a path is dropped, but spaces inside it stay, as the two in "/a
    // b/c  d" show, and so does the " (deleted)" ending. A line that ends after the inode is still
    // valid and has an empty path.
    const Case cases[] = {
        {"55d0c000-55d0e000 r--p 00000000 fe:00 1835121                    /usr/bin/sleep", true,
         0xfe, 0, 1835121, "/usr/bin/sleep"},
        {"7f00-7f01 rw-s 00000000 00:1a 77 /tmp/line\\012break (deleted)", true, 0, 0x1a, 77,
         "/tmp/line\nbreak (deleted)"},
        {"7f00-7f01 r--p 00000000 103:0a 5 /a b/c  d", true, 0x103, 0x0a, 5, "/a b/c  d"},
        {"7ffd-7ffe rw-p 00000000 00:00 0                          [stack]", true, 0, 0, 0,
         "[stack]"},
        {"7ffd-7ffe rw-p 00000000 00:00 0", true, 0, 0, 0, ""},
        {"7ffd-7ffe rw-p 00000000 fe00 0 /x", false, 0, 0, 0, ""},
        {"7ffd-7ffe rw-p 00000000 fe:zz 1 /x", false, 0, 0, 0, ""},
        {"7ffd-7ffe rw-p", false, 0, 0, 0, ""},
        {"", false, 0, 0, 0, ""},
    };
    for (const Case& c : cases) {
        const lnx::MapsLine line = lnx::ParseMapsLine(c.line);
        EXPECT_EQ(line.valid, c.valid) << c.line;
        if (!c.valid) continue;
        EXPECT_EQ(line.major, c.major) << c.line;
        EXPECT_EQ(line.minor, c.minor) << c.line;
        EXPECT_EQ(line.inode, c.inode) << c.line;
        // The record holds the path as the line wrote it; MapsPath undoes the escape.
        EXPECT_EQ(lnx::MapsPath(line.path), c.path) << c.line;
    }
    std::size_t at = 0;
    const std::string_view text = "one\n\nthree";
    // An empty line comes back as empty text, so an empty result does not mean the end. The end is
    // reached when `at` equals the text's size, 10 here, and the last line needs no newline.
    EXPECT_EQ(lnx::NextLine(text, at), "one");
    EXPECT_EQ(lnx::NextLine(text, at), "");
    EXPECT_EQ(lnx::NextLine(text, at), "three");
    EXPECT_EQ(at, text.size());
}

TEST(LinuxProcText, MountLines) {
    // Unlike in maps lines, the device numbers here are decimal: 0:31 gives minor 31. The mount
    // point is already unescaped in the record, with \040 turned into a space and \134 into a
    // backslash.
    const lnx::MountLine mount = lnx::ParseMountLine(
        "36 28 0:31 /sub /mnt/with\\040space\\134x rw,relatime shared:1 - tmpfs tmpfs rw");
    ASSERT_TRUE(mount.valid);
    EXPECT_EQ(mount.major, 0u);
    EXPECT_EQ(mount.minor, 31u);
    EXPECT_EQ(mount.root, "/sub");
    EXPECT_EQ(mount.mountPoint, "/mnt/with space\\x");
    // This line stops after the root, so it has no mount point and is refused.
    EXPECT_FALSE(lnx::ParseMountLine("36 28 0:31 /").valid);
}

TEST(LinuxProcText, SocketLinks) {
    std::uint64_t inode = 0;
    EXPECT_TRUE(lnx::ParseSocketLink("socket:[4711]", inode));
    EXPECT_EQ(inode, 4711u);
    // The whole link must have the form, with at least one digit and the closing bracket.
    // "/tmp/socket:[5]" is an ordinary path that merely ends like a socket link.
    for (const char* other :
         {"socket:[]", "socket:[12", "pipe:[5]", "/tmp/socket:[5]", "socket:[x]"})
        EXPECT_FALSE(lnx::ParseSocketLink(other, inode)) << other;
}

TEST(LinuxProcText, CgroupGivesTheUnitAndTheContainer) {
    struct Case {
        const char* text;
        const char* unit;
        lnx::UnitOwner owner;
        const char* container;
    };
    const lnx::UnitOwner sys = lnx::UnitOwner::System;
    // Unit and container are found independently: docker-0123abcd.scope gives both, /docker/f00d
    // only a container, nginx.service only a unit. A matching prefix is not enough for a
    // container: the libpod-conmon- scope yields none, nor does "docker-.scope", where no id
    // follows the prefix.
    const Case cases[] = {
        {"0::/system.slice/nginx.service\n", "nginx.service", sys, ""},
        // the deepest unit, also below a delegated subtree of the service
        {"0::/system.slice/demo.service/payload/x\n", "demo.service", sys, ""},
        // name=systemd wins over the unified line, in either order
        {"0::/\n9:name=systemd:/demo.service\n1:cpu,cpuacct:/other.service\n", "demo.service", sys,
         ""},
        {"9:name=systemd:/a.service\n0::/b.service", "a.service", sys, ""},
        {"0::/user.slice/user-1000.slice/session-3.scope\n", "session-3.scope", sys, ""},
        {"0::/user.slice/user-1000.slice/user@1000.service\n", "user@1000.service", sys, ""},
        {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/x.service\n", "x.service",
         lnx::UnitOwner::User, ""},
        {"0::/\n", "", sys, ""},
        {"0::/.service/a.scope.d\n", "", sys, ""}, // names that are only a suffix
        // container runtimes
        {"0::/system.slice/docker-0123abcd.scope\n", "docker-0123abcd.scope", sys, "0123abcd"},
        {"12:name=systemd:/docker/f00d\n0::/\n", "", sys, "f00d"},
        {"0::/machine.slice/libpod-beef.scope/container\n", "libpod-beef.scope", sys, "beef"},
        {"0::/machine.slice/libpod-conmon-beef.scope\n", "libpod-conmon-beef.scope", sys, ""},
        {"0::/libpod_parent/libpod-beef\n", "", sys, "beef"},
        {"0::/kubepods/burstable/pod1-2/c0ffee\n", "", sys, "c0ffee"},
        {"0::/kubepods.slice/kubepods-pod1.slice/cri-containerd-aa.scope\n",
         "cri-containerd-aa.scope", sys, "aa"},
        {"0::/lxc.payload.web/init.scope\n", "init.scope", sys, "web"},
        {"0::/lxc/web\n", "", sys, "web"},
        {"0::/docker-.scope\n", "docker-.scope", sys, ""},
        // any byte a cgroup's maker chose, a colon included
        {"0::/a:b \xff.service\n", "a:b \xff.service", sys, ""},
    };
    for (const Case& c : cases) {
        const lnx::CgroupPlace place = lnx::ParseCgroup(c.text);
        // A record is valid once a usable line was found, even if it names nothing, as with
        // "0::/".
        EXPECT_TRUE(place.valid) << c.text;
        EXPECT_EQ(place.unit, c.unit) << c.text;
        EXPECT_EQ(place.owner, c.owner) << c.text;
        EXPECT_EQ(place.container, c.container) << c.text;
    }
    // Only the unified line and the name=systemd line count, so a cpu line alone gives nothing.
    // The hierarchy's name must match in full, which rules out "systemdx", and both colons must be
    // there.
    for (const char* invalid : {"", "\n", "1:cpu:/a.service\n", "x::/a.service", "0:/a.service",
                                "9:name=systemdx:/a.service"})
        EXPECT_FALSE(lnx::ParseCgroup(invalid).valid) << invalid;
}

} // namespace

TEST(LinuxProcText, ProcMountOptionsTellWhatHidesOtherAccountsProcesses) {
    struct Case {
        const char* superOptions;
        const char* hidepid;
        // Group 0 is a real group, so a separate flag tells "gid=0" from no gid option.
        bool hasGid;
        std::uint32_t gid;
    };
    // The hidepid value is passed on as written, so "2" is not turned into "invisible", and the
    // order of the options does not matter.
    const Case cases[] = {
        {"rw", "", false, 0},
        {"rw,hidepid=invisible", "invisible", false, 0},
        {"rw,hidepid=2,gid=27", "2", true, 27},
        {"rw,gid=5,hidepid=ptraceable", "ptraceable", true, 5},
        {"rw,hidepid=4", "4", false, 0},
        // Listed, if not readable: the scan counts what it cannot read.
        {"rw,hidepid=1", "", false, 0},
        {"rw,hidepid=noaccess", "", false, 0},
        {"rw,subset=pid", "", false, 0},
    };
    for (const Case& c : cases) {
        const std::string table = std::string("22 1 0:21 / /proc rw,nosuid - proc proc ") +
                                  c.superOptions +
                                  "\n"
                                  // Another proc on another device, and a tmpfs on this one's
                                  // device number, say nothing of it.
                                  "30 22 0:99 / /mnt/proc rw - proc proc rw,hidepid=2\n"
                                  "31 22 0:21 / /x rw - tmpfs tmpfs rw,hidepid=2\n";
        // The mount must match both the device 0:21 and the type proc. The other two lines each
        // match only one of these and carry hidepid=2, so picking either would make the plain "rw"
        // case report "2".
        const lnx::ProcOptions options = lnx::ProcMountOptions(table, 0, 21);
        EXPECT_EQ(options.hidepid, c.hidepid) << c.superOptions;
        EXPECT_EQ(options.hasGid, c.hasGid) << c.superOptions;
        EXPECT_EQ(options.gid, c.gid) << c.superOptions;
    }
    // With optional tags before the separator.
    EXPECT_EQ(lnx::ProcMountOptions("22 1 0:21 / /proc rw shared:12 master:1 - proc proc "
                                    "rw,hidepid=invisible\n",
                                    0, 21)
                  .hidepid,
              "invisible");
}
