// The Linux system layer on the real system: its text conversion, its
// reading of /proc text, target resolution, identity, the scan over real
// child processes, ending a listed instance, and the console.
#include "core/System.h"
#include "linux/Files.h"
#include "linux/ProcText.h"
#include "linux/Processes.h"
#include "linux/Target.h"
#include "linux/Text.h"
#include "linux/UnixSockets.h"

#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

using namespace std::string_literals;

// Checks the Linux layer from two sides: parsers are fed hand-made text and bytes, while calls
// that touch the system run against real files, sockets, pipes and forked children. Expected wide
// text is often built from unit numbers, since a lone surrogate such as 0xDCE9 cannot be written
// as a character in a literal. File tests work in a fresh folder that the fixture deletes, and the
// resolve tests also move into it and back. Forked helpers report that they are ready before a
// scan starts and live until their input pipe ends, so the pipe must be closed before they are
// waited for.
std::wstring Units(std::initializer_list<std::uint32_t> codes) {
    std::wstring text;
    for (const std::uint32_t code : codes)
        text.push_back(static_cast<wchar_t>(code));
    return text;
}

// Goes through the decoder that is itself under test. Comparisons built on it rely on the
// LinuxText cases, which check WideFromBytes against literal units.
std::wstring Wide(const std::string& bytes) {
    return lnx::WideFromBytes(bytes);
}

// readlink writes no terminating zero, so the string is built from the returned length. A failed
// call gives an empty string.
std::string ReadLink(const std::string& path) {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
    return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
}

// An empty result means that getcwd failed, for instance because the path does not fit the buffer.
std::string CurrentDirectory() {
    char buffer[PATH_MAX];
    return ::getcwd(buffer, sizeof buffer) != nullptr ? std::string(buffer) : std::string();
}

// A private folder, removed with everything in it at the end.
class TempFolderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so this must be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/latchsweep-os-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        char real[PATH_MAX];
        // The tests compare with canonical paths. If /tmp were a symbolic link, the typed name
        // would differ from what a resolved target reports.
        ASSERT_NE(::realpath(pattern, real), nullptr);
        folder = real;
    }
    void TearDown() override {
        // The single quotes keep a folder path with spaces as one argument of the shell command.
        const std::string command = "rm -rf '" + folder + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
    // Returns the absolute path. An existing file is cut to nothing and written again under the
    // same inode, so a test that needs another inode at a name must move the old file away first.
    // The checks are EXPECT because googletest's fatal assertions need a function that returns
    // void.
    std::string Make(const std::string& name, const std::string& content = "x") {
        const std::string path = folder + "/" + name;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        EXPECT_GE(fd, 0) << path;
        EXPECT_EQ(::write(fd, content.data(), content.size()),
                  static_cast<ssize_t>(content.size()));
        ::close(fd);
        return path;
    }
    std::string folder;
};

// ---------------------------------------------------------------------------
// Text

TEST(LinuxText, DecodesUtf8AndCarriesEveryInvalidByteBackUnchanged) {
    struct Case {
        const char* what;
        std::string bytes;
        std::wstring wide;
    };
    // The rule behind the table is that a byte which is not part of valid UTF-8 becomes the unit
    // 0xDC00 plus the byte, so E9 gives 0xDCE9. A broken sequence is escaped byte by byte: F0 9F
    // 98 without its fourth byte gives three units. ED B3 A9 would decode to U+DCE9, the escape of
    // the single byte E9, and would come back as one byte instead of three, so it is escaped as
    // well.
    const Case cases[] = {
        {"ASCII", "a/b.txt", L"a/b.txt"},
        {"two-byte character", "caf\xc3\xa9", Units({'c', 'a', 'f', 0xE9})},
        {"three-byte character", "\xe2\x82\xac", Units({0x20AC})},
        {"character beyond the BMP is one unit", "\xf0\x9f\x98\x80!", Units({0x1F600, '!'})},
        {"largest code point", "\xf4\x8f\xbf\xbf", Units({0x10FFFF})},
        {"Latin-1 byte", "caf\xe9", Units({'c', 'a', 'f', 0xDCE9})},
        {"lone continuation byte", "\x80", Units({0xDC80})},
        {"byte FF", "\xff", Units({0xDCFF})},
        {"sequence cut short by ASCII",
         "\xe2\x82"
         "A",
         Units({0xDCE2, 0xDC82, 'A'})},
        {"sequence cut short by the end", "\xf0\x9f\x98", Units({0xDCF0, 0xDC9F, 0xDC98})},
        {"overlong slash", "\xc0\xaf", Units({0xDCC0, 0xDCAF})},
        {"overlong three-byte form", "\xe0\x80\xaf", Units({0xDCE0, 0xDC80, 0xDCAF})},
        {"encoded surrogate", "\xed\xa0\x80", Units({0xDCED, 0xDCA0, 0xDC80})},
        {"encoded escape unit", "\xed\xb3\xa9", Units({0xDCED, 0xDCB3, 0xDCA9})},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", Units({0xDCF4, 0xDC90, 0xDC80, 0xDC80})},
    };
    // Both directions are checked on the same row: the exact units catch a wrong decoding, and the
    // way back catches bytes that were lost or merged.
    for (const Case& c : cases) {
        EXPECT_EQ(lnx::WideFromBytes(c.bytes), c.wide) << c.what;
        EXPECT_EQ(lnx::BytesFromWide(c.wide), c.bytes) << c.what;
    }
}

// Two bytes are enough to put each lead byte before each possible follower, 65536 pairs in total:
// valid two-byte characters, cut sequences and stray continuation bytes. ASSERT stops at the first
// failing pair instead of reporting thousands.
TEST(LinuxText, EveryPairOfBytesSurvivesTheRoundTrip) {
    for (int first = 0; first < 256; ++first) {
        for (int second = 0; second < 256; ++second) {
            const std::string bytes{static_cast<char>(first), static_cast<char>(second)};
            ASSERT_EQ(lnx::BytesFromWide(lnx::WideFromBytes(bytes)), bytes)
                << "bytes " << first << " " << second;
        }
    }
}

// These units never come out of the decoder. 0xD800 is a surrogate outside the escape range,
// 0xDC41 would stand for the ASCII byte 41, which decodes to itself, and 0x110000 is one past the
// last code point. Each one yields the three bytes of U+FFFD.
TEST(LinuxText, UnitsNoBytesDecodeToBecomeTheReplacementCharacter) {
    const std::string replacement = "\xef\xbf\xbd";
    EXPECT_EQ(lnx::BytesFromWide(Units({0xD800})), replacement);
    EXPECT_EQ(lnx::BytesFromWide(Units({0xDC41})), replacement); // escape of an ASCII byte
    EXPECT_EQ(lnx::BytesFromWide(Units({0x110000})), replacement);
}

TEST(LinuxText, ArgumentsKeepTheirBytes) {
    char program[] = "latchsweep";
    // One argument mixes an invalid byte with a valid four-byte character, so both the escape and
    // the normal decoding must survive within the same string.
    char name[] = "/tmp/caf\xe9 \xf0\x9f\x98\x80";
    char* argv[] = {program, name, nullptr};
    const std::vector<std::wstring> args = sys::ArgumentsFromNative(2, argv);
    ASSERT_EQ(args.size(), 2u);
    EXPECT_EQ(args[0], L"latchsweep");
    EXPECT_EQ(lnx::BytesFromWide(args[1]), name);
}

// ---------------------------------------------------------------------------
// /proc text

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
    // A process can put spaces, parentheses and newlines into its name, so only the last closing
    // parenthesis marks its end. In "42 (a) S 1 (b c))" the name is "a) S 1 (b c)"; stopping at
    // the first one would read a forged state and parent. The row cut before the start time stops
    // after field 21, one short of what is needed, and ")(" has its last closing parenthesis
    // before the opening one.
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
        {"nothing", "", false, ""},
        {"a lone parenthesis", ")(", false, ""},
    };
    for (const Case& c : cases) {
        const lnx::StatRecord stat = lnx::ParseStat(c.text);
        EXPECT_EQ(stat.valid, c.valid) << c.what;
        // The fields of a record that is not valid are not looked at, so the tests promise nothing
        // about their values.
        if (!c.valid) continue;
        EXPECT_EQ(stat.pid, 42u) << c.what;
        EXPECT_EQ(std::string(stat.command), c.command) << c.what;
        EXPECT_EQ(stat.state, 'S') << c.what;
        EXPECT_EQ(stat.flags, 4202560u) << c.what;
        EXPECT_EQ(stat.threads, 3u) << c.what;
        EXPECT_EQ(stat.startTime, 98765u) << c.what;
    }
    // This line also carries a negative terminal group, -1 in field 8, which must not make the
    // record invalid.
    EXPECT_NE(
        lnx::ParseStat("2 (kthreadd) S 0 0 0 0 -1 2129984 0 0 0 0 0 0 0 0 20 0 1 0 3 0 0\n").flags &
            lnx::kKernelThreadFlag,
        0u);
}

TEST(LinuxProcText, StatusGivesTheRealAndEffectiveUid) {
    // The first number after "Uid:" is the real uid and the second the effective one. The row
    // 1000, 0 keeps them different, so swapping the two would show.
    const lnx::StatusIds ids =
        lnx::ParseStatusUid("Name:\tx\nUmask:\t0022\nUid:\t1000\t0\t0\t0\nGid:\t5\t5\t5\t5\n");
    ASSERT_TRUE(ids.valid);
    EXPECT_EQ(ids.realUid, 1000u);
    EXPECT_EQ(ids.effectiveUid, 0u);
    // A name holding "Uid:" is on the Name: line, never at a line start.
    EXPECT_EQ(lnx::ParseStatusUid("Name:\tUid:\t7\nUid:\t8\t9\t9\t9\n").realUid, 8u);
    // Three ways to fail: no Uid line at all, a line without numbers, and 99999999999, which is
    // above 4294967295 and does not fit a 32-bit uid.
    EXPECT_FALSE(lnx::ParseStatusUid("Name:\tx\n").valid);
    EXPECT_FALSE(lnx::ParseStatusUid("Uid:\t\n").valid);
    EXPECT_FALSE(lnx::ParseStatusUid("Uid:\t99999999999\t0\t0\t0\n").valid);
}

TEST(LinuxProcText, MapsLinesCarryDeviceInodeAndTheEscapedPath) {
    struct Case {
        std::string line;
        bool valid;
        std::uint32_t major, minor;
        std::uint64_t inode;
        std::string path; // unescaped
    };
    // Device numbers in maps are hexadecimal, so 00:1a is minor 26 and 103:0a is major 259. The
    // path is the rest of the line after the padding, with its own spaces kept: "/a b/c  d" keeps
    // both blanks. A line may end after the inode and is still valid with an empty path. A device
    // without a colon or with a letter that is not hexadecimal is rejected.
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
        // The parsed line still holds the path as the kernel escaped it; MapsPath turns \012 back
        // into a newline. The " (deleted)" suffix stays part of the result.
        EXPECT_EQ(lnx::MapsPath(line.path), c.path) << c.line;
    }
    // The cursor is passed by reference and moves past the line feed on each call. An empty line
    // is returned as an empty view, so the caller must end its loop by comparing the cursor with
    // the text size, here 10, and not by an empty result.
    std::size_t at = 0;
    const std::string_view text = "one\n\nthree";
    EXPECT_EQ(lnx::NextLine(text, at), "one");
    EXPECT_EQ(lnx::NextLine(text, at), "");
    EXPECT_EQ(lnx::NextLine(text, at), "three");
    EXPECT_EQ(at, text.size());
}

TEST(LinuxProcText, MountLines) {
    // Unlike maps lines, the device here is decimal, so 0:31 is minor 31. The octal escapes \040
    // and \134 in the mount point become a space and a backslash.
    const lnx::MountLine mount = lnx::ParseMountLine(
        "36 28 0:31 /sub /mnt/with\\040space\\134x rw,relatime shared:1 - tmpfs tmpfs rw");
    ASSERT_TRUE(mount.valid);
    EXPECT_EQ(mount.major, 0u);
    EXPECT_EQ(mount.minor, 31u);
    EXPECT_EQ(mount.root, "/sub");
    EXPECT_EQ(mount.mountPoint, "/mnt/with space\\x");
    EXPECT_FALSE(lnx::ParseMountLine("36 28 0:31 /").valid);
    // A path counts as a mount root when a line has it as mount point and that line's root is "/".
    // /mnt/b fails on its root /sub, and /mnt fails because it is merely the beginning of other
    // mount points.
    const std::string info = "1 0 254:0 / / rw - ext4 /dev/vda rw\n"
                             "2 1 0:40 / /mnt/t rw - tmpfs tmpfs rw\n"
                             "3 1 0:40 /sub /mnt/b rw - tmpfs tmpfs rw\n";
    EXPECT_TRUE(lnx::IsMountRoot(info, "/"));
    EXPECT_TRUE(lnx::IsMountRoot(info, "/mnt/t"));
    EXPECT_FALSE(lnx::IsMountRoot(info, "/mnt/b")); // a sub-folder mounted again
    EXPECT_FALSE(lnx::IsMountRoot(info, "/mnt"));
}

// The link text has to match from its first character to the closing bracket with digits between,
// so a file path that contains "socket:[5]" is not taken for a socket.
TEST(LinuxProcText, SocketLinks) {
    std::uint64_t inode = 0;
    EXPECT_TRUE(lnx::ParseSocketLink("socket:[4711]", inode));
    EXPECT_EQ(inode, 4711u);
    for (const char* other :
         {"socket:[]", "socket:[12", "pipe:[5]", "/tmp/socket:[5]", "socket:[x]"})
        EXPECT_FALSE(lnx::ParseSocketLink(other, inode)) << other;
}

// ---------------------------------------------------------------------------
// Unix sockets

// Netlink messages as the kernel writes them: a header, a body, attributes.
struct Replies {
    std::string bytes;
    // Netlink starts each message and attribute on a four-byte boundary. The zero bytes added here
    // are not counted in the length fields, so a reader has to round the length up to find the
    // next item.
    static void Pad(std::string& text) { text.resize(NLMSG_ALIGN(text.size()), '\0'); }
    // lengthChange makes the stated length differ from the bytes really written. With an empty
    // body and -4, the header claims 12 bytes although a header alone takes 16.
    void Message(std::uint16_t type, const std::string& body, std::int64_t lengthChange = 0) {
        nlmsghdr header{};
        header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_HDRLEN + body.size() + lengthChange);
        header.nlmsg_type = type;
        std::string message(reinterpret_cast<const char*>(&header), sizeof header);
        message += body;
        Pad(message);
        bytes += message;
    }
    // Gives the fixed part of a socket reply. Attributes are appended to the returned string
    // before it goes to Message, because Message computes the length from the finished body.
    static std::string Socket(std::uint32_t inode) {
        unix_diag_msg head{};
        head.udiag_family = AF_UNIX;
        head.udiag_ino = inode;
        std::string body(reinterpret_cast<const char*>(&head), sizeof head);
        Pad(body);
        return body;
    }
    // The length covers the attribute's header and value but not the padding. lengthChange
    // falsifies it in the same way as for a message: "/a" with 40 claims 46 bytes where 6 are
    // present.
    static void Attribute(std::string& body, std::uint16_t type, const std::string& value,
                          std::int64_t lengthChange = 0) {
        nlattr attribute{};
        attribute.nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + value.size() + lengthChange);
        attribute.nla_type = type;
        body += std::string(reinterpret_cast<const char*>(&attribute), sizeof attribute) + value;
        Pad(body);
    }
    // Takes the device in the kernel's own packing, with the major number above 20 bits of minor,
    // and not in the form that makedev gives.
    static std::string Vfs(std::uint32_t dev, std::uint32_t ino) {
        unix_diag_vfs vfs{};
        vfs.udiag_vfs_dev = dev;
        vfs.udiag_vfs_ino = ino;
        return std::string(reinterpret_cast<const char*>(&vfs), sizeof vfs);
    }
};

TEST(LinuxUnixSockets, RepliesAreReadByTheirLengthsAlone) {
    // A name may hold a newline and what looks like another socket.
    const std::string forged = "/tmp/x\n0000000000000000: 00000002 0 0 0001 01 99 /run/a.sock";
    Replies replies;
    std::string body = Replies::Socket(11);
    // A file name arrives with a closing zero byte, which the parsed name must not contain. The
    // forged second line stays inside this one name, because the attribute's length and not its
    // text decides where the name ends.
    Replies::Attribute(body, UNIX_DIAG_NAME, forged + std::string(1, '\0'));
    // The kernel packs device 8:3 as 8 << 20 | 3, which is 8388611, while makedev(8, 3) gives
    // 2051. The parser has to convert between them, or a comparison with st_dev would not match.
    Replies::Attribute(body, UNIX_DIAG_VFS, Replies::Vfs(8u << 20 | 3u, 4711));
    replies.Message(SOCK_DIAG_BY_FAMILY, body);
    std::string abstract = Replies::Socket(12);
    // An abstract name starts with a zero byte and may hold more of them, so the length 4 is given
    // explicitly; as a plain C string it would be empty.
    Replies::Attribute(abstract, UNIX_DIAG_NAME, std::string("\0a\0b", 4));
    replies.Message(SOCK_DIAG_BY_FAMILY, abstract);
    replies.Message(SOCK_DIAG_BY_FAMILY, Replies::Socket(13)); // unbound
    std::vector<lnx::UnixSocket> sockets;
    // These bytes hold no end message, so the answer is More and the caller has to receive again
    // before the list is complete.
    EXPECT_EQ(lnx::ParseUnixDiagReplies(replies.bytes.data(), replies.bytes.size(), sockets),
              lnx::DiagReplies::More);
    ASSERT_EQ(sockets.size(), 3u);
    EXPECT_EQ(sockets[0].inode, 11u);
    EXPECT_EQ(sockets[0].name, forged);
    EXPECT_TRUE(sockets[0].bound);
    EXPECT_EQ(sockets[0].device, static_cast<std::uint64_t>(makedev(8, 3)));
    EXPECT_EQ(sockets[0].fileInode, 4711u);
    EXPECT_EQ(sockets[1].name, std::string("\0a\0b", 4));
    // A name alone does not make a socket bound in this record: the flag follows the vfs
    // attribute, which the abstract socket does not carry.
    EXPECT_FALSE(sockets[1].bound);
    EXPECT_TRUE(sockets[2].name.empty());
    EXPECT_FALSE(sockets[2].bound);

    Replies done;
    // The end message carries a four-byte status, zero here for a dump that finished well.
    done.Message(NLMSG_DONE, std::string(4, '\0'));
    sockets.clear();
    EXPECT_EQ(lnx::ParseUnixDiagReplies(done.bytes.data(), done.bytes.size(), sockets),
              lnx::DiagReplies::Done);

    // One malformed reply per row, each of which must give Failed instead of a shortened list that
    // looks complete. The lengths are what break: a body of 3 bytes is less than unix_diag_msg,
    // and a vfs value of 3 bytes is less than its two 32-bit numbers.
    struct Broken {
        const char* what;
        std::string bytes;
    };
    std::vector<Broken> broken;
    Replies error;
    error.Message(NLMSG_ERROR, std::string(20, '\0'));
    broken.push_back({"an error", error.bytes});
    Replies longer;
    longer.Message(SOCK_DIAG_BY_FAMILY, Replies::Socket(1), 64);
    broken.push_back({"a message longer than the receive", longer.bytes});
    Replies shorter;
    shorter.Message(SOCK_DIAG_BY_FAMILY, "", -4);
    broken.push_back({"a message shorter than its header", shorter.bytes});
    Replies small;
    small.Message(SOCK_DIAG_BY_FAMILY, "abc");
    broken.push_back({"a body shorter than unix_diag_msg", small.bytes});
    Replies overrun;
    std::string overrunBody = Replies::Socket(2);
    Replies::Attribute(overrunBody, UNIX_DIAG_NAME, "/a", 40);
    overrun.Message(SOCK_DIAG_BY_FAMILY, overrunBody);
    broken.push_back({"an attribute past its message", overrun.bytes});
    Replies shortVfs;
    std::string shortVfsBody = Replies::Socket(3);
    Replies::Attribute(shortVfsBody, UNIX_DIAG_VFS, "abc");
    shortVfs.Message(SOCK_DIAG_BY_FAMILY, shortVfsBody);
    broken.push_back({"a vfs attribute too short", shortVfs.bytes});
    // Three good messages come first, so the failure must also be found at the end of a buffer: 8
    // bytes remain where a header needs 16.
    broken.push_back({"a cut header", replies.bytes + std::string(8, '\0')});
    for (const Broken& b : broken) {
        sockets.clear();
        EXPECT_EQ(lnx::ParseUnixDiagReplies(b.bytes.data(), b.bytes.size(), sockets),
                  lnx::DiagReplies::Failed)
            << b.what;
    }
}

TEST_F(TempFolderTest, TheKernelListsABoundSocketWithItsFile) {
    const std::string path = folder + "/s.sock";
    const lnx::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(fd);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The copy includes the closing zero, so the path plus one byte has to fit into sun_path. A
    // short file name in a folder directly under /tmp leaves enough room.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(fd.value, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    struct stat self {
    }, file{};
    // There are two inodes to tell apart. fstat on the descriptor gives the socket's own number,
    // the one in the diagnostic reply, while stat on the path gives the inode of the file made by
    // bind.
    ASSERT_EQ(::fstat(fd.value, &self), 0);
    ASSERT_EQ(::stat(path.c_str(), &file), 0);
    std::vector<lnx::UnixSocket> sockets;
    // The list covers other programs' sockets too, so the test searches for its own by inode and
    // makes no claim about the number of entries.
    ASSERT_TRUE(lnx::ListUnixSockets(sockets));
    const auto it = std::find_if(sockets.begin(), sockets.end(),
                                 [&](const lnx::UnixSocket& s) { return s.inode == self.st_ino; });
    ASSERT_NE(it, sockets.end());
    EXPECT_EQ(it->name, path);
    EXPECT_TRUE(it->bound);
    EXPECT_EQ(it->device, static_cast<std::uint64_t>(file.st_dev));
    EXPECT_EQ(it->fileInode, static_cast<std::uint64_t>(file.st_ino));
}

TEST_F(TempFolderTest, SocketsAreBoundWhereTheirFileIs) {
    const std::string here = Make("here.sock");
    const std::string gone = Make("gone.sock");
    struct stat hereInfo {
    }, goneInfo{};
    ASSERT_EQ(::stat(here.c_str(), &hereInfo), 0);
    ASSERT_EQ(::stat(gone.c_str(), &goneInfo), 0);
    // Builds a record as if the kernel had reported it, taking device and inode from an ordinary
    // file. The matching works on these numbers, so no real socket is needed.
    const auto socket = [](std::uint64_t inode, std::string name, const struct stat& file) {
        lnx::UnixSocket s;
        s.inode = inode;
        s.name = std::move(name);
        s.bound = true;
        s.device = file.st_dev;
        s.fileInode = file.st_ino;
        return s;
    };
    std::vector<lnx::UnixSocket> sockets = {
        socket(11, here, hereInfo),
        socket(12, "/elsewhere/other.name", hereInfo), // the same file by another name
        socket(13, "here.sock", hereInfo),             // bound by a relative name
        socket(14, gone, goneInfo),
        socket(15, folder + "/here.sock\n/forged", hereInfo),
    };
    lnx::UnixSocket unbound;
    unbound.inode = 16;
    unbound.name = here; // no file: not bound to it
    sockets.push_back(unbound);
    // Another file at the name now (the old one kept, so that its inode is not reused).
    ASSERT_EQ(::rename(gone.c_str(), (folder + "/kept").c_str()), 0);
    // The new file gets another inode at the old name, so socket 14, which recorded the first one,
    // no longer belongs to what is found at its path.
    Make("gone.sock");
    using Sockets = std::unordered_map<std::uint64_t, std::string>;
    // For a file target the device and inode decide, whatever the name says, so 12 is found under
    // its other name. The relative name of 13 is reported as the target's path, because it says
    // nothing without the directory in which it was bound.
    EXPECT_EQ(lnx::BoundSockets(sockets, here, false, hereInfo.st_dev, hereInfo.st_ino),
              (Sockets{{11, here},
                       {12, "/elsewhere/other.name"},
                       {13, here},
                       {15, folder + "/here.sock\n/forged"}}));
    // For a folder target the name must lie below the folder and still lead to the recorded file.
    // That leaves 11: 12 is elsewhere, 13 is relative, the file of 14 was replaced, the forged
    // path of 15 does not exist, and 16 has no file.
    EXPECT_EQ(lnx::BoundSockets(sockets, folder + "/", true, 0, 0), (Sockets{{11, here}}));
    EXPECT_TRUE(lnx::BoundSockets(sockets, "/srv/", true, 0, 0).empty());
    // A folder whose name begins the socket's name.
    EXPECT_TRUE(lnx::BoundSockets(sockets, folder + "/here/", true, 0, 0).empty());
    // A file no socket is bound to (consecutive files often have consecutive inodes).
    std::uint64_t otherInode = hereInfo.st_ino + 1;
    // The other number must differ from both files. If gone.sock had received the next inode,
    // plain addition would have found socket 14 and failed the test.
    while (otherInode == goneInfo.st_ino || otherInode == hereInfo.st_ino)
        ++otherInode;
    EXPECT_TRUE(lnx::BoundSockets(sockets, here, false, hereInfo.st_dev, otherInode).empty());
}

// ---------------------------------------------------------------------------
// Targets

TEST(LinuxTarget, LexicalPathsKeepATrailingSeparator) {
    // The base directory is an argument, so these cases do not depend on where the test runs, and
    // neither this folder nor the others have to exist.
    const std::wstring here = L"/w/here";
    struct Case {
        std::wstring typed;
        std::wstring full;
    };
    // The paths are worked out from the text alone. A trailing slash is kept because it says that
    // a folder is meant: "/a/b/./" stays "/a/b/", while "/a/b/." becomes "/a/b". Going up from the
    // root stays at the root. Just "." and ".." are special, so "..." and "..x" are ordinary
    // names.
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

class LinuxResolve : public TempFolderTest {
  protected:
    void SetUp() override {
        // The base must run first, since it sets the folder entered below. The old directory is
        // read before the change, because TearDown needs it to get back.
        TempFolderTest::SetUp();
        previous = CurrentDirectory();
        ASSERT_EQ(::chdir(folder.c_str()), 0);
    }
    void TearDown() override {
        // Leaves the folder before it is deleted; otherwise later tests would run in a directory
        // that no longer exists.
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
    // A folder's path ends in a slash and a file's does not. "to-inner/../inner" shows that names
    // are folded before links are followed: it becomes "inner" in the test folder, which does not
    // exist, although following the link first would reach dir/inner. A slash after a file's name
    // gives no target.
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
        // Device and inode are those of the object behind the links, since stat follows them too.
        // This is what lets a scan recognise the target under another name.
        EXPECT_EQ(target->device, info.st_dev) << c.typed;
        EXPECT_EQ(target->inode, info.st_ino) << c.typed;
        EXPECT_EQ(target->isMountRoot, c.path == "/") << c.typed;
    }
    // procfs is mounted at /proc, so a mount root other than "/" is recognised as well.
    EXPECT_TRUE(sys::ResolveTarget(L"/proc")->isMountRoot);
}

TEST_F(LinuxResolve, DeviceNodesInsideAFolderAndTheKindOfATarget) {
    // Making a device node takes root's rights, so an ordinary run skips the test instead of
    // failing it.
    if (::geteuid() != 0) {
        std::printf("not root: no device node can be made here\n");
        GTEST_SKIP();
    }
    ASSERT_EQ(::mkdir("inner", 0755), 0);
    ASSERT_EQ(::mknod("inner/zero", S_IFCHR | 0600, makedev(1, 5)), 0);
    ASSERT_EQ(::mknod("null", S_IFCHR | 0600, makedev(1, 3)), 0);
    ASSERT_EQ(::symlink("/dev/full", "to-full"), 0); // links are not followed
    Make("plain.txt");
    // The search goes down into subfolders and maps the kind and number of a node to its path. The
    // symbolic link to a device and the plain file are both left out of the result.
    const lnx::DeviceNodes nodes = lnx::DeviceNodesIn(folder + "/");
    EXPECT_EQ(nodes, (lnx::DeviceNodes{{{S_IFCHR, makedev(1, 5)}, folder + "/inner/zero"},
                                       {{S_IFCHR, makedev(1, 3)}, folder + "/null"}}));
    const std::optional<ScanTarget> zero = sys::ResolveTarget(L"inner/zero");
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->node, NodeKind::CharDevice);
    EXPECT_EQ(zero->deviceNumber, makedev(1, 5));
    EXPECT_EQ(sys::ResolveTarget(L"plain.txt")->node, NodeKind::Other);
}

// ---------------------------------------------------------------------------
// Processes

// A child that holds what it is told and waits for its input to end.
struct Child {
    pid_t pid = -1;
    int input = -1;
    // An empty argument means that this kind of hold is not taken. The constructor returns only
    // after the child has reported that its holds are in place, so a scan started afterwards
    // cannot be too early. On failure pid is -1, which callers check.
    explicit Child(const std::string& open = "", const std::string& cwd = "",
                   const std::string& map = "") {
        int ends[2], ready[2];
        if (::pipe2(ends, O_CLOEXEC) != 0 || ::pipe2(ready, O_CLOEXEC) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::close(ends[1]);
            // The descriptor is left open on purpose: it is the hold that a scan should find, and
            // it lasts until the child exits.
            if (!open.empty() && ::open(open.c_str(), O_RDONLY) < 0) ::_exit(2);
            if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(2);
            if (!map.empty()) {
                const int fd = ::open(map.c_str(), O_RDONLY);
                // Closing the descriptor after the mapping does not undo the mapping. The child
                // then holds the file as mapped only, not as open.
                if (fd < 0 || ::mmap(nullptr, 1, PROT_READ, MAP_SHARED, fd, 0) == MAP_FAILED)
                    ::_exit(2);
                ::close(fd);
            }
            if (::write(ready[1], "y", 1) != 1) ::_exit(2);
            char unit;
            // The read returns 0 when the last write end is closed. The child closed its own
            // inherited copy at the start; with that copy still open it would wait for itself
            // forever.
            while (::read(ends[0], &unit, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(ends[0]);
        ::close(ready[1]);
        char unit = 0;
        // A child that fails exits without writing, and the read then returns 0. This works
        // because the parent closed its own write end first; otherwise the read would block on a
        // pipe that nobody fills.
        if (::read(ready[0], &unit, 1) != 1) pid = -1;
        ::close(ready[0]);
        input = ends[1];
    }
    ~Child() {
        // Closing comes before waiting, because the end of the input is what makes the child exit.
        // In the other order waitpid would block. A test that has already collected the child sets
        // pid to -1 so that it is not waited for again.
        if (input >= 0) ::close(input);
        if (pid > 0) ::waitpid(pid, nullptr, 0);
    }
};

// The caller supplies the text buffer, so a loop can use one string for many processes. If the
// process folder cannot be opened, the record comes back as it was constructed.
lnx::StatRecord StatOf(Pid pid, std::string& text) {
    const lnx::Fd dir(::open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY));
    lnx::StatRecord stat;
    if (dir) lnx::ReadStat(dir.value, text, stat);
    return stat;
}

Pid FindKernelThread() {
    std::string text;
    // Starts at 2 because pid 1 is the init process, and looks only at low numbers, where kernel
    // threads started at boot are found. In a container there may be none, and 0 tells the caller
    // so.
    for (Pid pid = 2; pid < 200; ++pid) {
        const lnx::StatRecord stat = StatOf(pid, text);
        if (stat.valid && (stat.flags & lnx::kKernelThreadFlag) != 0) return pid;
    }
    return 0;
}

TEST(LinuxProcesses, IdentityOfThisProcessAndNoneForAKernelThread) {
    const lnx::Fd self(::open("/proc/self", O_RDONLY | O_DIRECTORY));
    LockingProcess record;
    ASSERT_TRUE(lnx::ReadIdentity(self.value, record));
    EXPECT_EQ(record.exePath, Wide(ReadLink("/proc/self/exe")));
    const passwd* account = ::getpwuid(::getuid());
    ASSERT_NE(account, nullptr);
    EXPECT_EQ(record.user, Wide(account->pw_name));
    std::string text;
    EXPECT_EQ(record.creationTime, StatOf(static_cast<Pid>(::getpid()), text).startTime);
    // The Fd is a temporary that lives until the end of the whole statement, so the directory
    // stays open while the ids are read from it.
    const std::vector<Pid> pids =
        lnx::ListProcessIds(lnx::Fd(::open("/proc", O_RDONLY | O_DIRECTORY)).value);
    EXPECT_TRUE(std::is_sorted(pids.begin(), pids.end()));
    EXPECT_NE(std::find(pids.begin(), pids.end(), static_cast<Pid>(::getpid())), pids.end());

    const Pid thread = FindKernelThread();
    // Without a visible kernel thread the rest cannot be checked. The test then ends as passed,
    // and the printed line says what was left out.
    if (thread == 0) {
        std::printf("no kernel thread is visible here: that part is not checked\n");
        return;
    }
    const lnx::Fd dir(::open(("/proc/" + std::to_string(thread)).c_str(), O_RDONLY | O_DIRECTORY));
    LockingProcess kernel;
    EXPECT_FALSE(lnx::ReadIdentity(dir.value, kernel));
    // Its current directory is "/", but a scan of "/" never lists it.
    const std::vector<LockingProcess> found =
        sys::FindLockingProcesses(*sys::ResolveTarget(L"/")).processes;
    for (const LockingProcess& process : found)
        EXPECT_NE(process.pid, thread);
    // The loop above would also pass on an empty list, so this makes sure that the scan found
    // something at all.
    EXPECT_FALSE(found.empty());
}

class LinuxScan : public TempFolderTest {};

// The pointer leads into the given vector and is good until that vector is assigned again. Null
// means that the pid is not in the list.
const LockingProcess* Find(const std::vector<LockingProcess>& found, pid_t pid) {
    for (const LockingProcess& process : found)
        if (process.pid == static_cast<Pid>(pid)) return &process;
    return nullptr;
}

TEST_F(LinuxScan, FindsChildrenByIdentityAndByPathAndNeverItself) {
    const std::string file = Make("held.txt");
    const std::string mapped = Make("map.bin", std::string(4096, 'm'));
    const std::string link = folder + "/other-name.txt";
    // A hard link gives the same inode a second name. The child opens the first name and the scan
    // is asked for the second, so a comparison of paths alone would find nothing.
    ASSERT_EQ(::link(file.c_str(), link.c_str()), 0);
    // Each later child inherits the input ends of the earlier ones, so closing the first child's
    // pipe alone would not end it. Local objects are destroyed in reverse order, so the mapper
    // goes first and frees the others' pipes.
    Child opener(file);
    Child inside("", folder);
    Child mapper("", "", mapped);
    ASSERT_GT(opener.pid, 0);
    ASSERT_GT(inside.pid, 0);
    ASSERT_GT(mapper.pid, 0);
    // Opened after the children were forked. Opened earlier it would have been inherited by all
    // three, and the scan for the file would have found three holders instead of one.
    const int own = ::open(file.c_str(), O_RDONLY | O_CLOEXEC); // this process holds it too

    // The other name of the file finds its holder, named as it holds it.
    std::vector<LockingProcess> found =
        sys::FindLockingProcesses(*sys::ResolveTarget(Wide(link))).processes;
    // Two processes hold the file, the child and this one, but the scan leaves out the process
    // that runs it.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].pid, static_cast<Pid>(opener.pid));
    EXPECT_EQ(found[0].lockedPaths, std::vector<std::wstring>{Wide(file)});
    EXPECT_EQ(found[0].lockedHow, std::vector<HoldKind>{HoldKind::Open});
    // The child was forked without starting another program, so it shares this test's executable.
    EXPECT_EQ(found[0].exePath, Wide(ReadLink("/proc/self/exe")));

    found = sys::FindLockingProcesses(*sys::ResolveTarget(Wide(mapped))).processes;
    ASSERT_EQ(found.size(), 1u);
    // A single kind is expected, since the child closed the descriptor once the file was mapped.
    EXPECT_EQ(found[0].lockedHow, std::vector<HoldKind>{HoldKind::Mapped});

    found = sys::FindLockingProcesses(*sys::ResolveTarget(Wide(folder))).processes;
    ASSERT_EQ(found.size(), 3u);
    EXPECT_TRUE(std::is_sorted(
        found.begin(), found.end(),
        [](const LockingProcess& a, const LockingProcess& b) { return a.pid < b.pid; }));
    EXPECT_EQ(Find(found, opener.pid)->lockedPaths, std::vector<std::wstring>{Wide(file)});
    // A folder held as current directory is reported without a trailing slash, although the
    // resolved target path has one.
    EXPECT_EQ(Find(found, inside.pid)->lockedPaths, std::vector<std::wstring>{Wide(folder)});
    EXPECT_EQ(Find(found, inside.pid)->lockedHow, std::vector<HoldKind>{HoldKind::Cwd});
    EXPECT_EQ(Find(found, mapper.pid)->lockedPaths, std::vector<std::wstring>{Wide(mapped)});
    EXPECT_EQ(Find(found, ::getpid()), nullptr);
    ::close(own);
}

// The record a scan makes of a process: its pid and start time.
LockingProcess Listed(pid_t pid) {
    std::string text;
    LockingProcess listed;
    listed.pid = static_cast<Pid>(pid);
    // The start time tells apart two processes that had the same pid one after the other. The
    // remaining fields keep their defaults, as the calls tested with this record are given no more
    // than pid and start time.
    listed.creationTime = StatOf(listed.pid, text).startTime;
    return listed;
}

TEST(LinuxProcesses, EndingTakesTheListedInstanceOnly) {
    Child child;
    ASSERT_GT(child.pid, 0);
    const LockingProcess listed = Listed(child.pid);

    // Another start time is another instance: it is left alone.
    LockingProcess other = listed;
    // The pid still names a living process, but the start time is one clock tick off, exactly as
    // if the number had been given to a newer process.
    other.creationTime += 1;
    EXPECT_FALSE(lnx::OpenListedInstance(other));
    // The child must survive this call: the block below checks that it is still alive.
    EXPECT_EQ(sys::EndProcess(other, 100), sys::EndResult::NotEnded);

    {
        const lnx::Fd pidfd = lnx::OpenListedInstance(listed);
        ASSERT_TRUE(pidfd);
        EXPECT_FALSE(lnx::WaitForExit(pidfd.value, 0)); // alive
    }
    // Ended means that the process has exited, not that it was collected. The child stays a zombie
    // of this process until the waitpid below.
    EXPECT_EQ(sys::EndProcess(listed, 3000), sys::EndResult::Ended);
    int status = 0;
    ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
    // The status proves that the process was killed by SIGKILL. An exit of its own, after its
    // input had ended, would show a normal exit instead.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // The child is already collected, so its destructor must not wait for this number again.
    child.pid = -1;
    // Collected, the pid names no process.
    EXPECT_EQ(sys::EndProcess(listed, 100), sys::EndResult::NotEnded);
}

TEST(LinuxProcesses, AProcessThatDoesNotEndInTimeIsAFailure) {
    // A child that is sent no signal (signal 0 only checks that it can be
    // sent) does not end: the wait runs out.
    Child child;
    ASSERT_GT(child.pid, 0);
    const LockingProcess listed = Listed(child.pid);
    // The descriptor stays tied to this one process, so a signal sent through it cannot reach a
    // later process with the same pid.
    const lnx::Fd pidfd = lnx::OpenListedInstance(listed);
    ASSERT_TRUE(pidfd);
    EXPECT_TRUE(lnx::SignalInstance(pidfd.value, 0));
    EXPECT_FALSE(lnx::WaitForExit(pidfd.value, 50));
    EXPECT_TRUE(lnx::SignalInstance(pidfd.value, SIGKILL));
    // The wait succeeds although the child is still a zombie. Its pid stays set, so the destructor
    // collects it.
    EXPECT_TRUE(lnx::WaitForExit(pidfd.value, 3000));
}

// An ordinary account for the scan to run as, made once on this machine.
constexpr const char* kProbeAccount = "latchsweep-probe";

bool EnsureProbeAccount(uid_t& uid, gid_t& gid) {
    // The shell runs useradd only when id does not know the account, so a second run uses the
    // existing one. The outputs are set only when the function returns true.
    const std::string command = std::string("id -u ") + kProbeAccount +
                                " >/dev/null 2>&1 || useradd --system --no-create-home"
                                " --shell /usr/sbin/nologin " +
                                kProbeAccount;
    if (std::system(command.c_str()) != 0) return false;
    const passwd* account = ::getpwnam(kProbeAccount);
    if (account == nullptr) return false;
    uid = account->pw_uid;
    gid = account->pw_gid;
    return true;
}

// The order matters: once setuid has given up root, the process may no longer change its groups.
// Each step runs only if the one before it succeeded, so false can leave the change half done, and
// the callers then exit.
bool BecomeAccount(uid_t uid, gid_t gid) {
    // Dumpable again after the change, so that its own account may read it.
    return ::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0 &&
           ::prctl(PR_SET_DUMPABLE, 1) == 0;
}

// Forks a process that runs `body` and exits with its result.
template <typename Body> pid_t Spawn(Body body) {
    const pid_t pid = ::fork();
    // The child leaves here and never returns into the test. _exit also skips exit handlers and
    // the flushing of inherited output buffers, which would otherwise print pending test output
    // twice.
    if (pid == 0) ::_exit(body());
    return pid;
}

// In a pid namespace of its own, with its own /proc, the machine's other
// processes (and its kernel threads) are out of sight: the processes there
// are exactly the ones this test starts. As an ordinary account, the scan
// cannot read the two that run as root, and counts them; the one of its own
// account it reads.
TEST(LinuxScanRights, ProcessesTheCallerMayNotReadAreCounted) {
    if (::geteuid() != 0) {
        std::printf("not root: the count of unreadable processes is not checked here\n");
        GTEST_SKIP();
    }
    uid_t uid = 0;
    gid_t gid = 0;
    ASSERT_TRUE(EnsureProbeAccount(uid, gid));
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    // The namespaces are changed in a process of their own, so the test process keeps its view of
    // the machine. The exit code travels up from scanner to init to outer: 1 to 3 come from the
    // scanner, 10 and 11 from outer, 12 and 13 from init, while 14 and 15 mean that a process was
    // killed by a signal.
    const pid_t outer = Spawn([&] {
        ::close(report[0]);
        // A new pid namespace applies to children forked afterwards, not to the caller. That is
        // why one more process is forked below, which becomes pid 1 there.
        if (::unshare(CLONE_NEWNS | CLONE_NEWPID) != 0) return 10;
        // Makes the mounts private first. Otherwise the /proc mounted below could spread to the
        // machine's own mount namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 11;
        const pid_t init = Spawn([&] {
            // The inherited /proc still shows the processes of the outer namespace; a fresh mount
            // shows those of the new one.
            if (::mount("proc", "/proc", "proc", 0, nullptr) != 0) return 12;
            // hold keeps the two holders alive until init closes its write end after the scan.
            // ready tells init when the peer has changed its account. No byte is written to either
            // pipe; their end is the signal.
            int hold[2];
            int ready[2];
            if (::pipe(hold) != 0 || ::pipe(ready) != 0) return 13;
            // A root process holding a file, and one of the account.
            const pid_t rootHolder = Spawn([&] {
                ::close(hold[1]);
                ::close(ready[0]);
                ::close(ready[1]);
                const int fd = ::open("/proc/self/status", O_RDONLY);
                char unit;
                while (::read(hold[0], &unit, 1) > 0) {
                }
                return fd >= 0 ? 0 : 1;
            });
            const pid_t peer = Spawn([&] {
                ::close(hold[1]);
                ::close(ready[0]);
                // Until this change is done the peer still counts as a root process, and a scan at
                // that moment would count it as unreadable.
                if (!BecomeAccount(uid, gid)) return 1;
                // The scan starts only once this process is the account's.
                ::close(ready[1]);
                char unit;
                while (::read(hold[0], &unit, 1) > 0) {
                }
                return 0;
            });
            ::close(hold[0]);
            ::close(ready[1]);
            char unit;
            // Returns once the write ends in the root holder, the peer and this process are
            // closed. The peer closes its own last, after the account change.
            while (::read(ready[0], &unit, 1) > 0) {
            }
            ::close(ready[0]);
            const pid_t scanner = Spawn([&] {
                ::close(hold[1]);
                // The scanner gives up root before it scans. As root it could read the others, and
                // nothing would be left to count.
                if (!BecomeAccount(uid, gid)) return 1;
                const std::optional<ScanTarget> target = sys::ResolveTarget(L"/");
                if (!target) return 2;
                const ScanResult result = sys::FindLockingProcesses(*target);
                // The two numbers go through the pipe as text, "2 1" and a line feed in the
                // expected case, because the scan's result lives in another process.
                const std::string line = std::to_string(result.notExamined) + " " +
                                         std::to_string(result.processes.size()) + "\n";
                return ::write(report[1], line.data(), line.size()) ==
                               static_cast<ssize_t>(line.size())
                           ? 0
                           : 3;
            });
            int status = 0;
            ::waitpid(scanner, &status, 0);
            ::close(hold[1]);
            ::waitpid(rootHolder, nullptr, 0);
            ::waitpid(peer, nullptr, 0);
            return WIFEXITED(status) ? WEXITSTATUS(status) : 14;
        });
        int status = 0;
        ::waitpid(init, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 15;
    });
    ::close(report[1]);
    std::string shown;
    char buffer[64];
    ssize_t n = 0;
    // Reading before waiting lets the loop end by itself: the pipe ends when the last process that
    // inherited its write end has exited.
    while ((n = ::read(report[0], buffer, sizeof buffer)) > 0)
        shown.append(buffer, static_cast<std::size_t>(n));
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(outer, &status, 0), outer);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // The namespace's first process and the root holder; the peer, read,
    // holds "/" as its root and current directory.
    EXPECT_EQ(shown, "2 1\n");
}

// ---------------------------------------------------------------------------
// Console

// Puts a pipe in place of a standard stream for the life of the object.
struct Redirected {
    int stream;
    int saved;
    // -1 marks an end that is not open. Closing it merely fails, so the destructor needs no check,
    // and a test may close an end early and write -1 here.
    int ends[2] = {-1, -1};
    explicit Redirected(int which) : stream(which), saved(::dup(which)) {
        // If no pipe can be made, the stream stays as it was and the ends stay -1, so writing to
        // them in a test fails visibly.
        if (::pipe(ends) != 0) return;
        ::dup2(which == STDIN_FILENO ? ends[0] : ends[1], which);
    }
    ~Redirected() {
        ::dup2(saved, stream);
        ::close(saved);
        ::close(ends[0]);
        ::close(ends[1]);
    }
};

TEST(LinuxConsole, ReadsLinesAsBytesAndALastLineWithoutLineFeed) {
    Redirected input(STDIN_FILENO);
    // These 18 bytes fit into the pipe's buffer, so the write completes although nobody is reading
    // yet.
    const std::string fed = "y\n\n yes\r\ncaf\xe9\nlast";
    ASSERT_EQ(::write(input.ends[1], fed.data(), fed.size()), static_cast<ssize_t>(fed.size()));
    ::close(input.ends[1]);
    // Without this the destructor would close the same number again, which might by then belong to
    // another open file.
    input.ends[1] = -1;
    // Only the line feed is removed: a carriage return stays, and the invalid byte E9 arrives as
    // its escape unit. The last line counts as a line although the input ends without a line feed.
    const std::wstring expected[] = {L"y", L"", L" yes\r", Units({'c', 'a', 'f', 0xDCE9}), L"last"};
    for (const std::wstring& line : expected) {
        std::wstring read;
        ASSERT_TRUE(sys::ReadStdinLine(read));
        EXPECT_EQ(read, line);
    }
    std::wstring read = L"unchanged";
    // The end of the input gives false, which sets it apart from the empty second line, which was
    // read with true.
    EXPECT_FALSE(sys::ReadStdinLine(read));
}

// Standard output and standard error on one pipe, standard input on another,
// as when both streams of a run go to one file or one reader.
TEST(LinuxConsole, BothStreamsKeepTheirOrderAndAQuestionShowsBeforeItsAnswer) {
    int output[2];
    int input[2];
    ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    // Copies of the real streams must be taken before they are replaced, since there is no other
    // way back to them.
    const int saved[3] = {::dup(STDIN_FILENO), ::dup(STDOUT_FILENO), ::dup(STDERR_FILENO)};
    ::dup2(input[0], STDIN_FILENO);
    ::dup2(output[1], STDOUT_FILENO);
    ::dup2(output[1], STDERR_FILENO);

    const std::string prompt = "Continue? (y/N): ";
    // The reader answers once the question has arrived; a question that
    // never arrives gets no answer but the end of the input.
    std::string shown;
    // A second thread is needed because ReadStdinLine blocks this one until the answer is there.
    // The thread fills shown, and this one looks at it only after join, so no lock is needed.
    std::thread reader([&] {
        char buffer[4096];
        // The size is tested first, since the subtraction would wrap around while fewer than the
        // prompt's 17 characters have arrived. The text may come in several pieces, so its tail is
        // compared after each read.
        while (shown.size() < prompt.size() ||
               shown.compare(shown.size() - prompt.size(), prompt.size(), prompt) != 0) {
            pollfd item{output[0], POLLIN, 0};
            // A wait of 30 seconds without output, or an error, ends the loop, so a lost prompt
            // makes the test fail instead of hang.
            if (::poll(&item, 1, 30000) <= 0) break;
            const ssize_t n = ::read(output[0], buffer, sizeof buffer);
            if (n <= 0) break;
            shown.append(buffer, static_cast<std::size_t>(n));
        }
        // The loop can also end by a timeout or a failed read, so the prompt is checked again
        // before answering. The input is closed afterwards in either case, which releases the
        // waiting ReadStdinLine.
        if (shown.size() >= prompt.size() &&
            shown.compare(shown.size() - prompt.size(), prompt.size(), prompt) == 0) {
            EXPECT_EQ(::write(input[1], "y\n", 2), 2);
        }
        ::close(input[1]);
    });

    sys::WriteStdout(L"Locks: ");
    sys::WriteStdout(Units({'c', 'a', 'f', 0xDCE9, ' ', 0x20AC, 0x1F600}));
    sys::WriteStdout(L"\n");
    // Standard output is flushed before anything goes to standard error. Text still held in a
    // buffer would otherwise appear after the error line.
    sys::FlushStdout();
    sys::WriteStderr(L"Kill failed: Pid=1\n");
    sys::FlushStderr();
    sys::WriteStdout(L"Killing: Pid=2\n");
    sys::FlushStdout();
    sys::WriteStdout(Wide(prompt));
    // The prompt has no line feed, so the flush must not depend on one. If the text stayed in a
    // buffer, the reader would never answer.
    sys::FlushStdout();
    std::wstring answer;
    const bool answered = sys::ReadStdinLine(answer);
    // Joined before the streams are restored and the pipes closed, as the thread still uses both
    // pipes until it ends.
    reader.join();

    // The real streams come back before the checks on the text, so that a failure is printed where
    // it can be seen and not into the pipe.
    for (int stream = 0; stream < 3; ++stream) {
        ::dup2(saved[stream], stream);
        ::close(saved[stream]);
    }
    ::close(input[0]);
    ::close(output[0]);
    ::close(output[1]);
    // The escape unit 0xDCE9 leaves as the single byte E9, while the two real characters leave as
    // three and four bytes of UTF-8.
    EXPECT_EQ(shown, "Locks: caf\xe9 \xe2\x82\xac\xf0\x9f\x98\x80\n"
                     "Kill failed: Pid=1\n"
                     "Killing: Pid=2\n" +
                         prompt);
    EXPECT_TRUE(answered);
    EXPECT_EQ(answer, L"y");
}

TEST(LinuxPlatform, StatesTheLinuxFacts) {
    const sys::PlatformFacts& facts = sys::Platform();
    EXPECT_EQ(facts.separator, L'/');
    EXPECT_FALSE(facts.foldCase);
    // A leading slash begins an absolute path on this system, so it cannot mark an option.
    EXPECT_FALSE(facts.slashStartsOption);
    EXPECT_EQ(facts.programName, L"latchsweep");
}

} // namespace
