// Ending a listed process on Linux: everything goes through a pidfd of the
// listed instance, so that a signal reaches that instance or none; and
// whether a listed instance still runs, by the one check of a listed pid.
#include "linux/Ending.h"

#include "core/System.h"
#include "linux/Files.h"
#include "linux/ProcText.h"
#include "linux/Processes.h"
#include "linux/Text.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif

namespace lnx {

namespace {

// Milliseconds left until the deadline of the steady clock, as poll takes them.
int MsUntil(std::uint64_t deadline) {
    const std::uint64_t now = sys::SteadyMs();
    return now < deadline ? static_cast<int>(std::min<std::uint64_t>(deadline - now, INT_MAX)) : 0;
}

} // namespace

PidRef VerifiedPidRef(const LockingProcess& listed) {
    PidRef ref;
    ref.pid = listed.pid;
    ref.startTime = listed.creationTime;
    ref.pidfd.Reset(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(listed.pid), 0)));
    if (!ref.pidfd) {
        ref.error = errno;
        ref.failure = ref.error == ESRCH ? PidRefFailure::NoProcess : PidRefFailure::Unreadable;
        return ref;
    }
    char path[32];
    FormatName(path, "/proc/", listed.pid);
    const Fd dir(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string text;
    StatRecord stat;
    if (!dir || !ReadStat(dir.Get(), text, stat)) {
        ref.error = errno;
        ref.failure = PidRefFailure::Unreadable;
        ref.pidfd.Reset();
        return ref;
    }
    if (stat.startTime != listed.creationTime) {
        ref.failure = PidRefFailure::OtherInstance;
        ref.pidfd.Reset();
        return ref;
    }
    ref.failure = stat.state == 'Z' ? PidRefFailure::Exited : PidRefFailure::None;
    ref.parentPid = stat.parentPid;
    ref.group = stat.group;
    ref.session = stat.session;
    ref.terminal = stat.terminal;
    return ref;
}

bool SignalInstance(int pidfd, int signal) {
    return ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0;
}

bool WaitForExit(int pidfd, std::uint32_t waitMs) {
    const std::uint64_t deadline = sys::SteadyMs() + waitMs;
    for (;;) {
        // A pidfd becomes readable when its process has ended.
        pollfd item{pidfd, POLLIN, 0};
        const int rc = ::poll(&item, 1, MsUntil(deadline));
        if (rc > 0) return (item.revents & (POLLIN | POLLHUP)) != 0;
        if (rc == 0) return false;
        if (errno != EINTR) return false;
    }
}

} // namespace lnx

namespace sys {

// An opened process is the pidfd of its listed instance: it is asked to
// close (SIGTERM), waited for and ended (SIGKILL) through that one descriptor.
OpenedProcess OpenListedProcess(const LockingProcess& listed) {
    OpenedProcess opened;
    opened.pid = listed.pid;
    // A zombie is still the listed instance: signals reach it harmlessly.
    lnx::PidRef ref = lnx::VerifiedPidRef(listed);
    opened.handle.Reset(ref.pidfd.Release());
    return opened;
}

void CloseProcess(std::intptr_t value) {
    ::close(static_cast<int>(value));
}

// SIGTERM, then SIGCONT, as service managers stop a unit: a stopped process
// (a job stopped with Ctrl+Z) takes SIGTERM only once it runs again.
bool AskToClose(const OpenedProcess& process) {
    if (!process.handle) return false;
    const int pidfd = static_cast<int>(process.handle.Get());
    if (!lnx::SignalInstance(pidfd, SIGTERM)) return false;
    lnx::SignalInstance(pidfd, SIGCONT);
    return true;
}

std::vector<bool> WaitForExits(const std::vector<OpenedProcess>& processes, std::uint32_t waitMs) {
    std::vector<bool> exited(processes.size(), false);
    std::vector<pollfd> items;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < processes.size(); ++i) {
        if (!processes[i].handle) continue;
        items.push_back({static_cast<int>(processes[i].handle.Get()), POLLIN, 0});
        which.push_back(i);
    }
    // A pidfd becomes readable when its process has ended; each one that has
    // leaves the set, and the wait ends when none is left or the time is up.
    const std::uint64_t deadline = SteadyMs() + waitMs;
    while (!items.empty()) {
        const int rc = ::poll(items.data(), items.size(), lnx::MsUntil(deadline));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) break;
        for (std::size_t k = items.size(); k-- > 0;) {
            if ((items[k].revents & (POLLIN | POLLHUP)) == 0) continue;
            exited[which[k]] = true;
            items.erase(items.begin() + static_cast<std::ptrdiff_t>(k));
            which.erase(which.begin() + static_cast<std::ptrdiff_t>(k));
        }
    }
    return exited;
}

EndResult EndOpenedProcess(const OpenedProcess& process, std::uint32_t waitMs) {
    const int pidfd = static_cast<int>(process.handle.Get());
    return process.handle && lnx::SignalInstance(pidfd, SIGKILL) && lnx::WaitForExit(pidfd, waitMs)
               ? EndResult::Ended
               : EndResult::NotEnded;
}

EndResult EndProcess(const LockingProcess& process, std::uint32_t waitMs) {
    return EndOpenedProcess(OpenListedProcess(process), waitMs);
}

InstanceState ListedInstanceState(const LockingProcess& listed) {
    switch (lnx::VerifiedPidRef(listed).failure) {
    case lnx::PidRefFailure::None:
        return InstanceState::Running;
    case lnx::PidRefFailure::Unreadable:
        return InstanceState::Unknown;
    case lnx::PidRefFailure::Exited: // it has ended but for its parent's wait
    case lnx::PidRefFailure::NoProcess:
    case lnx::PidRefFailure::OtherInstance:
        return InstanceState::Gone;
    }
    return InstanceState::Unknown;
}

} // namespace sys
