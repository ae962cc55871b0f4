// The bound Unix sockets: the netlink replies read and the kernel's own list.
#include "tests/linux/LinuxTestSupport.h"

#include "linux/UnixSockets.h"

#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>

#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using namespace lnxtest;

// Netlink messages as the kernel writes them: a header, a body, attributes.
struct Replies {
    // The messages back to back, as one receive would return them. The static helpers build a
    // body, and Message puts a header before it and appends the result here.
    std::string bytes;
    // Rounds up to a multiple of four with zero bytes, so 5 bytes become 8. Attributes use the
    // same alignment as messages, so one helper serves both.
    static void Pad(std::string& text) { text.resize(NLMSG_ALIGN(text.size()), '\0'); }
    // lengthChange alters only the length the header claims, not the bytes written; that is how a
    // message is made to lie about its size. The claimed length leaves out the padding, which is
    // added afterwards.
    void Message(std::uint16_t type, const std::string& body, std::int64_t lengthChange = 0) {
        nlmsghdr header{};
        header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_HDRLEN + body.size() + lengthChange);
        header.nlmsg_type = type;
        std::string message(reinterpret_cast<const char*>(&header), sizeof header);
        message += body;
        Pad(message);
        bytes += message;
    }
    // The body is padded so that the attributes appended to it start on an aligned offset, where a
    // reader looks for them.
    static std::string Socket(std::uint32_t inode) {
        unix_diag_msg head{};
        head.udiag_family = AF_UNIX;
        head.udiag_ino = inode;
        std::string body(reinterpret_cast<const char*>(&head), sizeof head);
        Pad(body);
        return body;
    }
    // Appends to the body in place. The length in the attribute counts its own header and the
    // value but not the padding: "/a" gives 4 + 2 = 6 and takes 8 bytes.
    static void Attribute(std::string& body, std::uint16_t type, const std::string& value,
                          std::int64_t lengthChange = 0) {
        nlattr attribute{};
        attribute.nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + value.size() + lengthChange);
        attribute.nla_type = type;
        body += std::string(reinterpret_cast<const char*>(&attribute), sizeof attribute) + value;
        Pad(body);
    }
    static std::string Vfs(std::uint32_t dev, std::uint32_t ino) {
        unix_diag_vfs vfs{};
        vfs.udiag_vfs_dev = dev;
        vfs.udiag_vfs_ino = ino;
        return std::string(reinterpret_cast<const char*>(&vfs), sizeof vfs);
    }
};

// Works on buffers built by hand, so no kernel support is needed: a good one with three sockets
// first, then the end of a list, then broken ones that must each be refused.
TEST(LinuxUnixSockets, RepliesAreReadByTheirLengthsAlone) {
    // A name may hold a newline and what looks like another socket.
    const std::string forged = "/tmp/x\n0000000000000000: 00000002 0 0 0001 01 99 /run/a.sock";
    Replies replies;
    std::string body = Replies::Socket(11);
    // The name is sent with a closing zero byte and expected back without it.
    Replies::Attribute(body, UNIX_DIAG_NAME, forged + std::string(1, '\0'));
    // The device is in the kernel's own form, with the major number above the lower 20 bits. 8 <<
    // 20 | 3 must therefore come out as makedev(8, 3).
    Replies::Attribute(body, UNIX_DIAG_VFS, Replies::Vfs(8u << 20 | 3u, 4711));
    replies.Message(SOCK_DIAG_BY_FAMILY, body);
    std::string abstract = Replies::Socket(12);
    // An abstract name starts with a zero byte and may hold more of them, so the length 4 is given
    // explicitly and the name must come back whole. There is no file attribute, hence bound is
    // expected to be false although the socket has a name.
    Replies::Attribute(abstract, UNIX_DIAG_NAME, std::string("\0a\0b", 4));
    replies.Message(SOCK_DIAG_BY_FAMILY, abstract);
    replies.Message(SOCK_DIAG_BY_FAMILY, Replies::Socket(13)); // unbound
    std::vector<lnx::UnixSocket> sockets;
    // The buffer ends without an end message, so the answer is More: the list goes on in the next
    // receive.
    EXPECT_EQ(lnx::ParseUnixDiagReplies(replies.bytes.data(), replies.bytes.size(), sockets),
              lnx::DiagReplies::More);
    ASSERT_EQ(sockets.size(), 3u);
    EXPECT_EQ(sockets[0].inode, 11u);
    EXPECT_EQ(sockets[0].name, forged);
    EXPECT_TRUE(sockets[0].bound);
    EXPECT_EQ(sockets[0].device, static_cast<std::uint64_t>(makedev(8, 3)));
    EXPECT_EQ(sockets[0].fileInode, 4711u);
    EXPECT_EQ(sockets[1].name, std::string("\0a\0b", 4));
    EXPECT_FALSE(sockets[1].bound);
    EXPECT_TRUE(sockets[2].name.empty());
    EXPECT_FALSE(sockets[2].bound);

    Replies done;
    done.Message(NLMSG_DONE, std::string(4, '\0'));
    sockets.clear();
    EXPECT_EQ(lnx::ParseUnixDiagReplies(done.bytes.data(), done.bytes.size(), sockets),
              lnx::DiagReplies::Done);

    struct Broken {
        const char* what;
        std::string bytes;
    };
    std::vector<Broken> broken;
    Replies error;
    // The first four bytes of the body are the error code. Zero is what netlink uses for an
    // acknowledgement, and even that must be refused here.
    error.Message(NLMSG_ERROR, std::string(20, '\0'));
    broken.push_back({"an error", error.bytes});
    Replies longer;
    // The header claims 16 + 16 + 64 = 96 bytes, but only 32 are in the buffer.
    longer.Message(SOCK_DIAG_BY_FAMILY, Replies::Socket(1), 64);
    broken.push_back({"a message longer than the receive", longer.bytes});
    Replies shorter;
    // 16 + 0 - 4 claims 12 bytes, less than the header itself takes.
    shorter.Message(SOCK_DIAG_BY_FAMILY, "", -4);
    broken.push_back({"a message shorter than its header", shorter.bytes});
    Replies small;
    // Here the length is honest, but three bytes cannot hold the fixed part that comes before the
    // attributes.
    small.Message(SOCK_DIAG_BY_FAMILY, "abc");
    broken.push_back({"a body shorter than unix_diag_msg", small.bytes});
    Replies overrun;
    std::string overrunBody = Replies::Socket(2);
    // The attribute claims 4 + 2 + 40 = 46 bytes, although its message has only 8 left after the
    // fixed part. The message length itself is right, so the attribute needs a check of its own.
    Replies::Attribute(overrunBody, UNIX_DIAG_NAME, "/a", 40);
    overrun.Message(SOCK_DIAG_BY_FAMILY, overrunBody);
    broken.push_back({"an attribute past its message", overrun.bytes});
    Replies shortVfs;
    std::string shortVfsBody = Replies::Socket(3);
    Replies::Attribute(shortVfsBody, UNIX_DIAG_VFS, "abc");
    shortVfs.Message(SOCK_DIAG_BY_FAMILY, shortVfsBody);
    broken.push_back({"a vfs attribute too short", shortVfs.bytes});
    // The three good messages come first, followed by half a header. What was read before does not
    // turn the answer into a success.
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
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // The whole structure is passed as the length. For a name in the file system the kernel stops
    // at the first zero byte, so the name listed later equals path.
    ASSERT_EQ(::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    struct stat self {
    }, file{};
    // The two calls give different inodes: fstat on the descriptor gives the one of the socket
    // itself, by which it is listed, and stat on the path gives the one of the file it is bound
    // to.
    ASSERT_EQ(::fstat(fd.Get(), &self), 0);
    ASSERT_EQ(::stat(path.c_str(), &file), 0);
    std::vector<lnx::UnixSocket> sockets;
    ASSERT_TRUE(lnx::ListUnixSockets(-1, sockets));
    // The list also holds the sockets of other processes, so the entry is looked up by the inode
    // of this socket and not by its position.
    const auto it = std::find_if(sockets.begin(), sockets.end(),
                                 [&](const lnx::UnixSocket& s) { return s.inode == self.st_ino; });
    ASSERT_NE(it, sockets.end());
    EXPECT_EQ(it->name, path);
    EXPECT_TRUE(it->bound);
    EXPECT_EQ(it->device, static_cast<std::uint64_t>(file.st_dev));
    EXPECT_EQ(it->fileInode, static_cast<std::uint64_t>(file.st_ino));
}

// A socket bound in another network namespace is in that namespace's list
// only, and the list of each is read by its own namespace's descriptor.
TEST_F(TempFolderTest, EachNetworkNamespaceListsItsOwnSockets) {
    if (::geteuid() != 0) GTEST_SKIP() << "entering another network namespace needs root";
    const std::string path = folder + "/elsewhere.sock";
    // The child sends one byte through this pipe once it has tried to bind, so the parent does not
    // read the lists too early.
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // In a network namespace of its own: bound there, then it waits.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        // This has to come before the socket is made, because a socket belongs to the network
        // namespace it was created in. The file system stays shared, so the parent sees the socket
        // file at the same path.
        const bool entered = ::unshare(CLONE_NEWNET) == 0;
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        const bool bound = entered && fd >= 0 &&
                           ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        const char state = bound ? 'y' : 'n';
        (void)!::write(ready[1], &state, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char state = 0;
    // A child that ends without writing closes the pipe, so the read returns 0 and counts as not
    // bound.
    const bool bound = ::read(ready[0], &state, 1) == 1 && state == 'y';
    ::close(ready[0]);
    struct stat file {};
    const bool made = ::stat(path.c_str(), &file) == 0;
    // The child must still be alive here, as its namespace is reached through its /proc entry.
    const lnx::Fd netns(
        ::open(("/proc/" + std::to_string(child) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC));
    std::vector<lnx::UnixSocket> theirs, ours;
    const bool listed = netns && lnx::ListUnixSockets(netns.Get(), theirs);
    ASSERT_TRUE(lnx::ListUnixSockets(-1, ours));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // Failures in preparing the child are told apart from a failed listing, which the next line
    // checks.
    ASSERT_TRUE(bound && made);
    ASSERT_TRUE(listed);
    const auto boundAt = [&](const std::vector<lnx::UnixSocket>& sockets) {
        return std::count_if(sockets.begin(), sockets.end(), [&](const lnx::UnixSocket& s) {
            // The file inode is cut to 32 bits because the kernel's reply carries no more; a
            // larger st_ino would otherwise not match.
            return s.bound && s.name == path && s.device == file.st_dev &&
                   s.fileInode == static_cast<std::uint32_t>(file.st_ino);
        });
    };
    EXPECT_EQ(boundAt(theirs), 1);
    EXPECT_EQ(boundAt(ours), 0);
}

// The list of sockets is made up, but the files are real, because for a folder the answer depends
// on which file is at a name now.
TEST_F(TempFolderTest, SocketsAreBoundWhereTheirFileIs) {
    const std::string here = Make("here.sock");
    const std::string gone = Make("gone.sock");
    struct stat hereInfo {
    }, goneInfo{};
    ASSERT_EQ(::stat(here.c_str(), &hereInfo), 0);
    ASSERT_EQ(::stat(gone.c_str(), &goneInfo), 0);
    const auto socket = [](std::uint64_t inode, std::string name, const struct stat& file) {
        lnx::UnixSocket s;
        s.inode = inode;
        s.name = std::move(name);
        s.bound = true;
        s.device = file.st_dev;
        s.fileInode = file.st_ino;
        return s;
    };
    // Each entry differs from the first in one respect, and the inodes 11 to 16 serve as keys in
    // the expected results.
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
    // A new file now has the name that socket 14 was bound to. The name still matches but the
    // inode does not, so 14 must be missing from the folder's result.
    Make("gone.sock");
    using Sockets = std::unordered_map<std::uint64_t, std::string>;
    // For a file the match goes by device and inode, so 12 is found under its foreign name. The
    // relative name of 13 is reported as the target's path. 16 has the right name but is not
    // bound, so it is left out.
    EXPECT_EQ(lnx::BoundSockets(sockets, here, false, hereInfo.st_dev, hereInfo.st_ino),
              (Sockets{{11, here},
                       {12, "/elsewhere/other.name"},
                       {13, here},
                       {15, folder + "/here.sock\n/forged"}}));
    // For a folder the name has to lie inside and still lead to the socket's own file. 12 is named
    // elsewhere, 13 is relative, 14 finds another file, the name of 15 leads to none and 16 is
    // unbound, which leaves 11. The zeros show that a folder needs no device or inode.
    EXPECT_EQ(lnx::BoundSockets(sockets, folder + "/", true, 0, 0), (Sockets{{11, here}}));
    EXPECT_TRUE(lnx::BoundSockets(sockets, "/srv/", true, 0, 0).empty());
    // A folder whose name begins the socket's name.
    EXPECT_TRUE(lnx::BoundSockets(sockets, folder + "/here/", true, 0, 0).empty());
    // A file no socket is bound to (consecutive files often have consecutive inodes).
    std::uint64_t otherInode = hereInfo.st_ino + 1;
    // Steps past the inode of gone.sock, to which socket 14 is bound. With here.sock at 100 and
    // gone.sock at 101 it settles on 102.
    while (otherInode == goneInfo.st_ino || otherInode == hereInfo.st_ino)
        ++otherInode;
    EXPECT_TRUE(lnx::BoundSockets(sockets, here, false, hereInfo.st_dev, otherInode).empty());
}

} // namespace
