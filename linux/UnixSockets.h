// The Unix sockets of the system as the kernel describes them through
// NETLINK_SOCK_DIAG, and which of them are bound where the target is. Every
// part of a reply is delimited by its length, so no name a socket is bound at
// can pose as another socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace lnx {

// One Unix socket: its inode (what a descriptor's link "socket:[INODE]"
// names), the name it is bound at (empty when unbound; abstract names start
// with a zero byte), and for a socket bound to a file that file's device
// (as stat gives st_dev) and inode.
struct UnixSocket {
    std::uint64_t inode = 0;
    std::string name;
    bool bound = false; // to a file: device and inode below
    std::uint64_t device = 0;
    std::uint64_t fileInode = 0;
};

// How the messages of one receive ended.
enum class DiagReplies {
    More,  // all read; the dump goes on
    Done,  // NLMSG_DONE reached
    Failed // an error message, or a message that does not fit its length
};

// Reads the netlink messages of one receive (answers to a SOCK_DIAG_BY_FAMILY
// dump of AF_UNIX asking for UDIAG_SHOW_NAME and UDIAG_SHOW_VFS) and appends
// the sockets they describe. Reads nothing past `size`.
DiagReplies ParseUnixDiagReplies(const void* data, std::size_t size,
                                 std::vector<UnixSocket>& sockets);

// Every Unix socket of a network namespace, asked of the kernel: ours for
// `netns` -1, else the one the descriptor (of /proc/PID/ns/net) names, which
// the caller must be allowed to enter (root). False when it cannot be asked
// (no sock_diag for Unix sockets there, no right to enter) or the answer
// broke off.
bool ListUnixSockets(int netns, std::vector<UnixSocket>& sockets);

// The sockets bound where the target is: by socket inode, the name each is
// bound at. For a socket file target (`folder` false), those bound to the
// same file (`device`, `inode`), by whatever name. For a folder (`path` with
// its separator), those bound at an absolute name at or under it that still
// reaches the socket's file. Walking the names asks the filesystems on their
// way: under the bound; the sockets whose names did not answer in time go
// into `unanswered`, where given.
std::unordered_map<std::uint64_t, std::string>
BoundSockets(const std::vector<UnixSocket>& sockets, const std::string& path, bool folder,
             std::uint64_t device, std::uint64_t inode,
             std::unordered_set<std::uint64_t>* unanswered = nullptr);

} // namespace lnx
