/*
 * Opens names relative to a directory descriptor, close-on-exec, and gathers what files and links
 * hold into the caller's string. Both file readers empty that string first, then append piece by
 * piece, one through ReadAll alone, the other falling back on it only after a full first read.
 */
#include "linux/Files.h"

#include <fcntl.h>

namespace lnx {

int OpenDirectoryAt(int parent, const char* name) {
    return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int OpenFileAt(int parent, const char* name) {
    return ::openat(parent, name, O_RDONLY | O_CLOEXEC);
}

bool ReadAll(int fd, std::string& out) {
    char chunk[16384];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            // What was read before the failure stays in out, so the text counts only when the
            // result is true.
            return false;
        }
        if (n == 0) return true;
        out.append(chunk, static_cast<std::size_t>(n));
    }
}

bool ReadFileAt(int dir, const char* name, std::string& out) {
    out.clear();
    const Fd fd(OpenFileAt(dir, name));
    return fd && ReadAll(fd.Get(), out);
}

bool ReadRecordAt(int dir, const char* name, std::string& out) {
    out.clear();
    const Fd fd(OpenFileAt(dir, name));
    if (!fd) return false;
    char chunk[16384];
    for (;;) {
        const ssize_t n = ::read(fd.Get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        out.append(chunk, static_cast<std::size_t>(n));
        // Exactly 16384 bytes may be a cut record, so ReadAll appends what is left, if anything.
        if (static_cast<std::size_t>(n) < sizeof chunk) return true;
        return ReadAll(fd.Get(), out);
    }
}

bool ReadLinkAt(int dir, const char* name, std::string& out) {
    std::size_t size = 256;
    for (;;) {
        out.resize(size);
        const ssize_t n = ::readlinkat(dir, name, &out[0], size);
        if (n < 0) return false;
        // readlinkat cuts a long target silently, so a full buffer proves nothing: 256 bytes read
        // into 256 means another try with 1024.
        if (static_cast<std::size_t>(n) < size) {
            out.resize(static_cast<std::size_t>(n));
            return true;
        }
        if (size >= (1u << 20)) {
            errno = ENAMETOOLONG;
            return false;
        }
        size *= 4;
    }
}

void FormatName(char* out, const char* prefix, std::uint64_t value) {
    const std::size_t length = std::strlen(prefix);
    std::memcpy(out, prefix, length);
    // Digits come lowest first, 120 as 0, 2, 1, and are written out backwards; zero still yields
    // one digit.
    char digits[24];
    std::size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (std::size_t i = 0; i < count; ++i)
        out[length + i] = digits[count - 1 - i];
    out[length + count] = '\0';
}

} // namespace lnx
