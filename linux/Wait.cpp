// Waiting on Linux: the clocks, Ctrl+C (SIGINT) made the end of a wait, and
// an inotify watch on a file target, whose close events end a pause early.
// Such an event only says that someone closed the file; the scan that follows
// decides whether anyone still holds it.
#include "core/System.h"

#include "linux/Files.h"
#include "linux/Text.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <string>

namespace sys {

namespace {

std::uint64_t ClockMs(clockid_t clock) {
    timespec now{};
    if (::clock_gettime(clock, &now) != 0) return 0;
    return static_cast<std::uint64_t>(now.tv_sec) * 1000 +
           static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
}

// What a wait holds from BeginWait to EndWait. The signal handler, which may
// run on any thread, sees only the flag and the write end of the pipe.
struct Waiting {
    lnx::Fd wakeRead;  // readable once SIGINT came
    lnx::Fd wakeWrite; // the handler writes one byte here
    lnx::Fd watch;     // inotify on a file target; -1 when nothing is watched
    struct sigaction previous {};
    bool handling = false;
};

Waiting waiting;
volatile std::sig_atomic_t interrupted = 0;
std::atomic<int> wakeFd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free int");

void OnInterrupt(int) {
    const int savedErrno = errno;
    interrupted = 1;
    const int fd = wakeFd.load();
    if (fd >= 0) {
        const char byte = 1;
        (void)!::write(fd, &byte, 1);
    }
    errno = savedErrno;
}

void Drain(int fd) {
    char bytes[256];
    while (::read(fd, bytes, sizeof bytes) > 0) {
    }
}

// Reads the watch's pending events. True when one of them was a close; the
// watch is given up once the file is gone from under it.
bool ReadCloseEvents() {
    alignas(inotify_event) char bytes[4096];
    bool closed = false;
    for (;;) {
        const ssize_t n = ::read(waiting.watch.value, bytes, sizeof bytes);
        if (n <= 0) break;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(bytes + at);
            if ((event->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) != 0) closed = true;
            if ((event->mask & IN_IGNORED) != 0) {
                waiting.watch.Reset();
                return closed;
            }
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return closed;
}

} // namespace

std::uint64_t SteadyMs() {
    return ClockMs(CLOCK_MONOTONIC);
}

std::uint64_t ProcessorMs() {
    return ClockMs(CLOCK_PROCESS_CPUTIME_ID);
}

void BeginWait(const ScanTarget& target) {
    interrupted = 0;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) == 0) {
        waiting.wakeRead = lnx::Fd(pipeFds[0]);
        waiting.wakeWrite = lnx::Fd(pipeFds[1]);
        wakeFd.store(pipeFds[1]);
    }
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    waiting.handling = ::sigaction(SIGINT, &action, &waiting.previous) == 0;
    if (!target.isDirectory) {
        waiting.watch = lnx::Fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        if (waiting.watch &&
            ::inotify_add_watch(waiting.watch.value, lnx::BytesFromWide(target.path).c_str(),
                                IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0)
            waiting.watch.Reset();
    }
}

void EndWait() {
    if (waiting.handling) ::sigaction(SIGINT, &waiting.previous, nullptr);
    waiting.handling = false;
    wakeFd.store(-1);
    waiting.wakeWrite.Reset();
    waiting.wakeRead.Reset();
    waiting.watch.Reset();
}

bool PauseWait(std::uint32_t minMs, std::uint32_t maxMs) {
    const std::uint64_t start = SteadyMs();
    bool closed = false;
    while (interrupted == 0) {
        // Once someone closed the target, the pause lasts only its minimum.
        const std::uint64_t end = start + (closed && minMs < maxMs ? minMs : maxMs);
        const std::uint64_t now = SteadyMs();
        if (now >= end) break;
        pollfd items[2] = {{waiting.wakeRead.value, POLLIN, 0}, {-1, POLLIN, 0}};
        if (!closed) items[1].fd = waiting.watch.value; // a negative fd is left out
        const int ready = ::poll(items, 2, static_cast<int>(end - now));
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        if (items[0].revents != 0) Drain(waiting.wakeRead.value);
        if (items[1].revents != 0 && ReadCloseEvents()) closed = true;
    }
    return interrupted == 0;
}

} // namespace sys
