#include "linux/Guard.h"

#include "core/System.h"
#include "linux/Files.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <vector>

#ifndef SYS_close_range
#define SYS_close_range 436
#endif

namespace lnx {

namespace {

// The children that overran (or had not yet ended when their answer came),
// reaped once they have ended; and the filesystems a call overran on.
std::mutex leftLock;
std::vector<pid_t> left;
std::vector<std::uint64_t> stalled;

void ReapLeft() {
    std::lock_guard<std::mutex> guard(leftLock);
    left.erase(std::remove_if(left.begin(), left.end(),
                              [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; }),
               left.end());
}

// Reaps the child, which is ending, once it has: it is given a few
// milliseconds (its end may close a file on a filesystem that does not
// answer), then left to be reaped later.
void Leave(pid_t child) {
    for (int tries = 0; tries < 20; ++tries) {
        if (::waitpid(child, nullptr, WNOHANG) != 0) return;
        const timespec step{0, 1000 * 1000};
        ::nanosleep(&step, nullptr);
    }
    std::lock_guard<std::mutex> guard(leftLock);
    left.push_back(child);
}

bool Stalled(std::uint64_t filesystem) {
    std::lock_guard<std::mutex> guard(leftLock);
    return filesystem != 0 &&
           std::find(stalled.begin(), stalled.end(), filesystem) != stalled.end();
}

void CloseRange(int first, int last) {
    if (first > last) return;
    if (::syscall(SYS_close_range, static_cast<unsigned int>(first),
                  static_cast<unsigned int>(last), 0) == 0)
        return;
    // Before close_range (Linux 5.9): one by one, up to the descriptor limit.
    const long most = ::sysconf(_SC_OPEN_MAX);
    for (int fd = first; fd <= last && (most < 0 || fd < most); ++fd)
        ::close(fd);
}

// In the child: closes every descriptor but the kept ones (sorted).
void CloseAllBut(const std::vector<int>& keep) {
    int from = 0;
    for (const int fd : keep) {
        CloseRange(from, fd - 1);
        from = fd + 1;
    }
    CloseRange(from, INT_MAX);
}

bool WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

BoundedAnswer RunBounded(const std::function<std::string()>& call, std::initializer_list<int> lent,
                         std::uint64_t filesystem) {
    ReapLeft();
    BoundedAnswer result;
    if (Stalled(filesystem)) {
        result.timedOut = true;
        return result;
    }
    const auto here = [&] {
        result.answered = true;
        result.answer = call();
        return result;
    };
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return here();
    Fd readEnd(ends[0]);
    Fd writeEnd(ends[1]);
    // What is lent may be AT_FDCWD, which is no descriptor.
    std::vector<int> keep;
    for (const int fd : lent)
        if (fd >= 0) keep.push_back(fd);
    keep.push_back(writeEnd.Get());
    std::sort(keep.begin(), keep.end());
    keep.erase(std::unique(keep.begin(), keep.end()), keep.end());
    const pid_t child = ::fork();
    if (child < 0) return here();
    if (child == 0) {
        // Nothing of ours stays open in it: not the output, which a caller
        // reads to its end, nor another call's pipe. Ctrl+C is for us.
        CloseAllBut(keep);
        ::signal(SIGINT, SIG_IGN);
        const std::string answer = call();
        const std::uint64_t size = answer.size();
        const bool written =
            WriteAll(writeEnd.Get(), reinterpret_cast<const char*>(&size), sizeof size) &&
            WriteAll(writeEnd.Get(), answer.data(), answer.size());
        ::_exit(written ? 0 : 1);
    }
    writeEnd.Reset();
    const std::uint64_t deadline = sys::SteadyMs() + static_cast<std::uint64_t>(kFilesystemLimitMs);
    std::string got;
    bool ended = false;
    for (;;) {
        const std::uint64_t now = sys::SteadyMs();
        if (now >= deadline) break;
        pollfd item{readEnd.Get(), POLLIN, 0};
        const int ready = ::poll(&item, 1, static_cast<int>(deadline - now));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        char chunk[4096];
        const ssize_t n = ::read(readEnd.Get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ended = n == 0;
            break;
        }
        got.append(chunk, static_cast<std::size_t>(n));
    }
    std::uint64_t size = 0;
    if (ended && got.size() >= sizeof size) {
        std::memcpy(&size, got.data(), sizeof size);
        if (got.size() - sizeof size == size) {
            result.answered = true;
            result.answer = got.substr(sizeof size);
        }
    }
    if (!ended) {
        result.timedOut = true;
        ::kill(child, SIGKILL);
        if (filesystem != 0) {
            std::lock_guard<std::mutex> guard(leftLock);
            stalled.push_back(filesystem);
        }
    }
    Leave(child);
    return result;
}

} // namespace lnx
