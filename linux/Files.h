// Descriptors and the reading of /proc: a scoped closer, whole files, links
// and directory listings, each retried on EINTR and never reading past what
// the system returned.
#pragma once

#include "core/Scoped.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <sys/syscall.h>
#include <unistd.h>

namespace lnx {

// A descriptor, closed when it leaves scope.
struct FdKind {
    using Value = int;
    static constexpr Value kNone = -1;
    static void Close(Value fd) { ::close(fd); }
};
using Fd = Scoped<FdKind>;

int OpenDirectoryAt(int parent, const char* name);
int OpenFileAt(int parent, const char* name);

// The whole of what the descriptor reads, appended to out.
bool ReadAll(int fd, std::string& out);
// The file's whole text in out (replacing what it held).
bool ReadFileAt(int dir, const char* name, std::string& out);
// The same, of a /proc file the kernel makes in one piece at each read from
// its start (stat, status, cgroup): a first read that leaves room in its
// buffer has all of it, and no second read is made to find the end.
bool ReadRecordAt(int dir, const char* name, std::string& out);
// What the link reads, however long, in out; errno tells why on failure.
bool ReadLinkAt(int dir, const char* name, std::string& out);

// Writes the number in decimal after the prefix, with a terminator; out has
// room for the prefix and 21 more bytes.
void FormatName(char* out, const char* prefix, std::uint64_t value);

// Calls visit with the name and the type (DT_REG, DT_DIR, ..., DT_UNKNOWN) of
// every entry of an open directory, "." and ".." included, in the order the
// system lists them; false when listing fails (errno tells why).
template <typename Visit> bool ForEachEntry(int dir, Visit visit) {
    // struct linux_dirent64: inode (8 bytes), offset (8), record length (2),
    // type (1), then the name and its terminator.
    constexpr std::size_t kLengthOffset = 16;
    constexpr std::size_t kTypeOffset = 18;
    constexpr std::size_t kNameOffset = 19;
    alignas(8) char records[16384];
    for (;;) {
        const long n = ::syscall(SYS_getdents64, dir, records, sizeof records);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        for (long at = 0; at < n;) {
            unsigned short length = 0;
            std::memcpy(&length, records + at + kLengthOffset, sizeof length);
            if (length == 0) return false;
            visit(static_cast<const char*>(records + at + kNameOffset),
                  static_cast<unsigned char>(records[at + kTypeOffset]));
            at += length;
        }
    }
}

} // namespace lnx
