// Ending a listed process on Linux: everything goes through a pidfd of the
// listed instance, so that a signal reaches that instance or none; whether a
// listed instance still runs, and the processes this program runs under.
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

Fd OpenListedInstance(const LockingProcess& process) {
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(process.pid), 0)));
    if (!pidfd) return Fd();
    char path[32];
    FormatName(path, "/proc/", process.pid);
    const Fd dir(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string text;
    StatRecord stat;
    if (!dir || !ReadStat(dir.Get(), text, stat) || stat.startTime != process.creationTime)
        return Fd();
    return pidfd;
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
    opened.handle.Reset(lnx::OpenListedInstance(listed).Release());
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

namespace {

// Far more than any real chain of parents.
constexpr std::size_t kMostAncestors = 64;

bool StatOf(Pid pid, lnx::StatRecord& stat, std::string& text) {
    char path[32];
    lnx::FormatName(path, "/proc/", pid);
    const lnx::Fd dir(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return dir && lnx::ReadStat(dir.Get(), text, stat);
}

} // namespace

InstanceState ListedInstanceState(const LockingProcess& listed) {
    // The pidfd keeps the pid from passing on while the start time is read.
    const lnx::Fd pidfd(
        static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(listed.pid), 0)));
    if (!pidfd) return errno == ESRCH ? InstanceState::Gone : InstanceState::Unknown;
    std::string text;
    lnx::StatRecord stat;
    if (!StatOf(listed.pid, stat, text)) return InstanceState::Unknown;
    // A zombie has let go of everything: it has ended but for its parent's wait.
    if (stat.startTime != listed.creationTime || stat.state == 'Z') return InstanceState::Gone;
    return InstanceState::Running;
}

std::vector<LockingProcess> CallerAncestors() {
    std::vector<LockingProcess> ancestors;
    std::string text;
    lnx::StatRecord stat;
    if (!StatOf(static_cast<Pid>(::getpid()), stat, text)) return ancestors;
    Pid child = stat.pid;
    std::uint64_t childStart = stat.startTime;
    Pid parent = stat.parentPid;
    while (parent != 0 && parent != child && ancestors.size() < kMostAncestors) {
        // A parent that has ended may have left its pid to a later process:
        // only one that started no later than its child is its parent.
        if (!StatOf(parent, stat, text) || stat.startTime > childStart) break;
        LockingProcess ancestor;
        ancestor.pid = parent;
        ancestor.creationTime = stat.startTime;
        ancestors.push_back(ancestor);
        child = parent;
        childStart = stat.startTime;
        parent = stat.parentPid;
    }
    return ancestors;
}

} // namespace sys
