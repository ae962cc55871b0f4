#include "linux/UnixSockets.h"

#include "linux/Files.h"
#include "linux/Guard.h"

#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstring>

namespace lnx {

namespace {

// The kernel's own encoding of a device number: 12 bits of major above 20 of
// minor.
std::uint64_t DeviceFromKernel(std::uint32_t dev) {
    return static_cast<std::uint64_t>(makedev(dev >> 20, dev & 0xfffffu));
}

// The attributes after the unix_diag_msg of one message.
bool ParseSocket(const char* data, std::size_t size, UnixSocket& socket) {
    unix_diag_msg head{};
    if (size < sizeof head) return false;
    std::memcpy(&head, data, sizeof head);
    socket.inode = head.udiag_ino;
    std::size_t at = NLMSG_ALIGN(sizeof head);
    while (at + sizeof(nlattr) <= size) {
        nlattr attribute{};
        std::memcpy(&attribute, data + at, sizeof attribute);
        if (attribute.nla_len < sizeof attribute || attribute.nla_len > size - at) return false;
        const char* value = data + at + NLA_HDRLEN;
        const std::size_t length = attribute.nla_len - NLA_HDRLEN;
        const unsigned int type = attribute.nla_type & NLA_TYPE_MASK;
        if (type == UNIX_DIAG_NAME) {
            socket.name.assign(value, length);
            // A name on the filesystem ends at its terminator, if it has one.
            if (!socket.name.empty() && socket.name[0] != '\0') {
                const std::size_t end = socket.name.find('\0');
                if (end != std::string::npos) socket.name.resize(end);
            }
        } else if (type == UNIX_DIAG_VFS) {
            unix_diag_vfs vfs{};
            if (length < sizeof vfs) return false;
            std::memcpy(&vfs, value, sizeof vfs);
            socket.bound = true;
            socket.device = DeviceFromKernel(vfs.udiag_vfs_dev);
            socket.fileInode = vfs.udiag_vfs_ino;
        }
        at += NLA_ALIGN(attribute.nla_len);
    }
    return true;
}

// A netlink socket belongs to the network namespace it was made in: one for
// another namespace is made by a thread of its own that enters it, and ends.
struct DiagSocketIn {
    int netns = -1;
    int made = -1;
};

void* MakeDiagSocketIn(void* argument) {
    auto& ask = *static_cast<DiagSocketIn*>(argument);
    if (::setns(ask.netns, CLONE_NEWNET) == 0)
        ask.made = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    return nullptr;
}

Fd DiagSocket(int netns) {
    if (netns < 0) return Fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    DiagSocketIn ask;
    ask.netns = netns;
    pthread_t thread;
    if (::pthread_create(&thread, nullptr, MakeDiagSocketIn, &ask) != 0) return Fd();
    ::pthread_join(thread, nullptr);
    return Fd(ask.made);
}

} // namespace

DiagReplies ParseUnixDiagReplies(const void* data, std::size_t size,
                                 std::vector<UnixSocket>& sockets) {
    const char* bytes = static_cast<const char*>(data);
    std::size_t at = 0;
    while (at + sizeof(nlmsghdr) <= size) {
        nlmsghdr header{};
        std::memcpy(&header, bytes + at, sizeof header);
        if (header.nlmsg_len < sizeof header || header.nlmsg_len > size - at)
            return DiagReplies::Failed;
        if (header.nlmsg_type == NLMSG_DONE) return DiagReplies::Done;
        if (header.nlmsg_type == NLMSG_ERROR) return DiagReplies::Failed;
        if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY) {
            UnixSocket socket;
            if (!ParseSocket(bytes + at + NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN, socket))
                return DiagReplies::Failed;
            sockets.push_back(std::move(socket));
        }
        at += NLMSG_ALIGN(header.nlmsg_len);
    }
    return at >= size ? DiagReplies::More : DiagReplies::Failed;
}

bool ListUnixSockets(int netns, std::vector<UnixSocket>& sockets) {
    const Fd fd(DiagSocket(netns));
    if (!fd) return false;
    struct {
        nlmsghdr header;
        unix_diag_req request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.header.nlmsg_seq = 1;
    ask.request.sdiag_family = AF_UNIX;
    ask.request.udiag_states = 0xffffffffu;
    ask.request.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_VFS;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent = 0;
    do {
        sent = ::sendto(fd.Get(), &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel),
                        sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof ask)) return false;
    // Larger than any one part of a dump (the kernel writes at most 32 KiB at
    // a time); a part cut short would fail to read, never read as less.
    std::vector<char> buffer(65536);
    for (;;) {
        sockaddr_nl from{};
        socklen_t fromSize = sizeof from;
        const ssize_t got = ::recvfrom(fd.Get(), buffer.data(), buffer.size(), 0,
                                       reinterpret_cast<sockaddr*>(&from), &fromSize);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        if (from.nl_pid != 0) continue; // not from the kernel
        switch (ParseUnixDiagReplies(buffer.data(), static_cast<std::size_t>(got), sockets)) {
        case DiagReplies::More:
            break;
        case DiagReplies::Done:
            return true;
        case DiagReplies::Failed:
            return false;
        }
    }
}

std::unordered_map<std::uint64_t, std::string>
BoundSockets(const std::vector<UnixSocket>& sockets, const std::string& path, bool folder,
             std::uint64_t device, std::uint64_t inode,
             std::unordered_set<std::uint64_t>* unanswered) {
    std::unordered_map<std::uint64_t, std::string> bound;
    const std::string base = folder ? path.substr(0, path.size() - 1) : path;
    // The kernel gives 32 bits of a file's inode.
    const auto sameFile = [](std::uint64_t dev, std::uint64_t ino, const UnixSocket& socket) {
        return dev == socket.device && static_cast<std::uint32_t>(ino) == socket.fileInode;
    };
    // The sockets whose names must still reach their own file (in a folder),
    // or the target itself (beyond 32 bits of inode).
    std::vector<const UnixSocket*> toWalk;
    for (const UnixSocket& socket : sockets) {
        if (!socket.bound) continue;
        const bool absolute = !socket.name.empty() && socket.name[0] == '/';
        if (folder) {
            if (!absolute) continue;
            if (socket.name != base && socket.name.compare(0, path.size(), path) != 0) continue;
            toWalk.push_back(&socket);
        } else {
            if (!sameFile(device, inode, socket)) continue;
            if (inode > 0xffffffffu) {
                if (absolute) toWalk.push_back(&socket);
                continue;
            }
            // A name relative to where the socket was bound says nothing here.
            bound.emplace(socket.inode, absolute ? socket.name : path);
        }
    }
    if (toWalk.empty()) return bound;
    // One byte per name: '1' where it reaches the file it must.
    const BoundedAnswer answer = RunBounded([&] {
        std::string reached;
        for (const UnixSocket* socket : toWalk) {
            struct stat info {};
            const bool at = ::stat(socket->name.c_str(), &info) == 0 &&
                            (folder ? sameFile(info.st_dev, info.st_ino, *socket)
                                    : info.st_dev == device && info.st_ino == inode);
            reached.push_back(at ? '1' : '0');
        }
        return reached;
    });
    for (std::size_t i = 0; i < toWalk.size(); ++i) {
        if (answer.answered && i < answer.answer.size() && answer.answer[i] == '1')
            bound.emplace(toWalk[i]->inode, toWalk[i]->name);
        else if (answer.timedOut && unanswered != nullptr)
            unanswered->insert(toWalk[i]->inode);
    }
    return bound;
}

} // namespace lnx
