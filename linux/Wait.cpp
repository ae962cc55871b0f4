// Waiting on Linux: the clocks, Ctrl+C (SIGINT) made the end of a wait (and
// so are SIGTERM and SIGHUP, as `timeout` or a closed terminal send them: the
// wait ends with its report, not in the middle of it), and
// a watch for closes of the target, whose events end a pause early: inotify
// on a file target; for a folder, where the rights allow (root), fanotify on
// the whole filesystem the folder is on (FAN_MARK_FILESYSTEM, else
// FAN_MARK_MOUNT), and otherwise inotify on the folder itself, which tells
// closes of what lies directly in it. Such an event only says that someone
// closed something; the look that follows decides whether anyone still
// holds the target. Setting a watch walks the target's path: it is set by a
// child under the bound (the watch is the group's, which the child shares),
// and not set when that does not answer.
#include "core/System.h"

#include "linux/Files.h"
#include "linux/Guard.h"
#include "linux/Text.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <functional>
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
    lnx::Fd wakeRead;  // readable once one of kEndingSignals came
    lnx::Fd wakeWrite; // the handler writes one byte here
    lnx::Fd watch;     // inotify on the target; -1 when it is not watched so
    lnx::Fd fanotify;  // fanotify on a folder target's filesystem; -1 when not
    struct sigaction previous[3]{};
    bool handling[3] = {false, false, false};
};

constexpr int kEndingSignals[3] = {SIGINT, SIGTERM, SIGHUP};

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
        const ssize_t n = ::read(waiting.watch.Get(), bytes, sizeof bytes);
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

// Reads the pending fanotify events: true when there were any (each is a
// close, or the word that some were lost).
bool ReadFanotifyEvents() {
    alignas(fanotify_event_metadata) char bytes[8192];
    bool any = false;
    for (;;) {
        const ssize_t n = ::read(waiting.fanotify.Get(), bytes, sizeof bytes);
        if (n <= 0) break;
        any = true;
    }
    return any;
}

// Runs the marking of a watch, which walks the target's path, under the
// bound; the watch is given up when it fails or does not answer.
void MarkBounded(lnx::Fd& watch, const std::function<bool()>& mark, std::uint64_t filesystem) {
    const lnx::BoundedAnswer answer =
        lnx::RunBounded([&] { return std::string(mark() ? "1" : "0"); }, {watch.Get()}, filesystem);
    if (!answer.answered || answer.answer != "1") watch.Reset();
}

// fanotify on the filesystem or mount the folder is on, telling closes by
// file id (no descriptor is opened for an event); not open where the rights
// or the kernel do not allow it.
lnx::Fd WatchFilesystem(const std::string& folder, std::uint64_t filesystem) {
    lnx::Fd watch(::fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_FID | FAN_CLOEXEC | FAN_NONBLOCK,
                                  O_RDONLY | O_LARGEFILE));
    if (!watch) return watch;
    const int fd = watch.Get();
    MarkBounded(
        watch,
        [&] {
            for (const unsigned int kind : {FAN_MARK_FILESYSTEM, FAN_MARK_MOUNT})
                if (::fanotify_mark(fd, FAN_MARK_ADD | kind, FAN_CLOSE, AT_FDCWD, folder.c_str()) ==
                    0)
                    return true;
            return false;
        },
        filesystem);
    return watch;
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
    for (int i = 0; i < 3; ++i) {
        // A signal the caller has the program ignore (nohup) stays ignored.
        struct sigaction now {};
        if (::sigaction(kEndingSignals[i], nullptr, &now) == 0 && now.sa_handler == SIG_IGN &&
            kEndingSignals[i] != SIGINT)
            continue;
        waiting.handling[i] = ::sigaction(kEndingSignals[i], &action, &waiting.previous[i]) == 0;
    }
    const std::string path = lnx::BytesFromWide(target.path);
    if (target.isDirectory) waiting.fanotify = WatchFilesystem(path, target.device);
    if (!waiting.fanotify) {
        waiting.watch = lnx::Fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        const int fd = waiting.watch.Get();
        if (waiting.watch)
            MarkBounded(
                waiting.watch,
                [&] {
                    return ::inotify_add_watch(fd, path.c_str(),
                                               IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) >= 0;
                },
                target.device);
    }
}

void EndWait() {
    for (int i = 0; i < 3; ++i) {
        if (waiting.handling[i]) ::sigaction(kEndingSignals[i], &waiting.previous[i], nullptr);
        waiting.handling[i] = false;
    }
    wakeFd.store(-1);
    waiting.wakeWrite.Reset();
    waiting.wakeRead.Reset();
    waiting.watch.Reset();
    waiting.fanotify.Reset();
}

bool PauseWait(std::uint32_t minMs, std::uint32_t maxMs) {
    const std::uint64_t start = SteadyMs();
    bool closed = false;
    while (interrupted == 0) {
        // Once someone closed the target, the pause lasts only its minimum.
        const std::uint64_t end = start + (closed && minMs < maxMs ? minMs : maxMs);
        const std::uint64_t now = SteadyMs();
        if (now >= end) break;
        pollfd items[3] = {{waiting.wakeRead.Get(), POLLIN, 0}, {-1, POLLIN, 0}, {-1, POLLIN, 0}};
        if (!closed) { // a negative fd is left out
            items[1].fd = waiting.watch.Get();
            items[2].fd = waiting.fanotify.Get();
        }
        const int ready = ::poll(items, 3, static_cast<int>(end - now));
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        if (items[0].revents != 0) Drain(waiting.wakeRead.Get());
        if (items[1].revents != 0 && ReadCloseEvents()) closed = true;
        if (items[2].revents != 0 && ReadFanotifyEvents()) closed = true;
    }
    return interrupted == 0;
}

} // namespace sys
