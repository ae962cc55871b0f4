#include "linux/Processes.h"

#include "core/System.h"
#include "linux/Text.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <unordered_map>

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif

namespace lnx {

namespace {

// A decimal process id as /proc names it; 0 when the name is not one.
Pid ParsePid(const char* name) {
    std::uint64_t value = 0;
    if (*name == '\0') return 0;
    for (const char* p = name; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return 0;
        value = value * 10 + static_cast<std::uint64_t>(*p - '0');
        if (value > UINT32_MAX) return 0;
    }
    return static_cast<Pid>(value);
}

bool LookUpAccountName(std::uint32_t uid, std::string& name) {
    const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::size_t size = hint > 0 ? static_cast<std::size_t>(hint) : 1024;
    for (;;) {
        std::string buffer(size, '\0');
        passwd record{};
        passwd* result = nullptr;
        const int rc =
            ::getpwuid_r(static_cast<uid_t>(uid), &record, &buffer[0], buffer.size(), &result);
        if (rc == EINTR) continue;
        if (rc == ERANGE && size < (1u << 20)) {
            size *= 2;
            continue;
        }
        if (rc != 0 || result == nullptr || record.pw_name == nullptr) return false;
        name = record.pw_name;
        return true;
    }
}

// Milliseconds left until the deadline of the steady clock, as poll takes them.
int MsUntil(std::uint64_t deadline) {
    const std::uint64_t now = sys::SteadyMs();
    return now < deadline ? static_cast<int>(std::min<std::uint64_t>(deadline - now, INT_MAX)) : 0;
}

} // namespace

std::vector<Pid> ListProcessIds(int proc) {
    std::vector<Pid> pids;
    pids.reserve(1024);
    // A listing cut short keeps what it found.
    ForEachEntry(proc, [&](const char* name, unsigned char) {
        const Pid pid = ParsePid(name);
        if (pid != 0) pids.push_back(pid);
    });
    std::sort(pids.begin(), pids.end());
    return pids;
}

bool ReadStat(int processDir, std::string& buffer, StatRecord& stat) {
    if (!ReadFileAt(processDir, "stat", buffer)) return false;
    stat = ParseStat(buffer);
    return stat.valid;
}

bool AccountName(std::uint32_t uid, std::string& name) {
    // Each lookup may read the whole account database.
    static std::mutex lock;
    static std::unordered_map<std::uint32_t, std::string> known;
    {
        std::lock_guard<std::mutex> guard(lock);
        const auto found = known.find(uid);
        if (found != known.end()) {
            name = found->second;
            return true;
        }
    }
    if (!LookUpAccountName(uid, name)) return false;
    std::lock_guard<std::mutex> guard(lock);
    known.emplace(uid, name);
    return true;
}

bool ReadIdentity(int processDir, LockingProcess& record) {
    std::string text;
    StatRecord stat;
    if (!ReadStat(processDir, text, stat) || (stat.flags & kKernelThreadFlag) != 0) return false;
    record.creationTime = stat.startTime;
    if (ReadLinkAt(processDir, "exe", text)) record.exePath = WideFromBytes(text);
    const StatusIds ids =
        ReadFileAt(processDir, "status", text) ? ParseStatusUid(text) : StatusIds();
    std::string account;
    if (ids.valid && AccountName(ids.realUid, account)) record.user = WideFromBytes(account);
    return true;
}

Fd OpenListedInstance(const LockingProcess& process) {
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(process.pid), 0)));
    if (!pidfd) return Fd();
    char path[32];
    FormatName(path, "/proc/", process.pid);
    const Fd dir(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string text;
    StatRecord stat;
    if (!dir || !ReadStat(dir.value, text, stat) || stat.startTime != process.creationTime)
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
    opened.handle.value = lnx::OpenListedInstance(listed).Release();
    return opened;
}

void CloseProcess(std::intptr_t value) {
    ::close(static_cast<int>(value));
}

bool AskToClose(const OpenedProcess& process) {
    return process.handle && lnx::SignalInstance(static_cast<int>(process.handle.value), SIGTERM);
}

std::vector<bool> WaitForExits(const std::vector<OpenedProcess>& processes, std::uint32_t waitMs) {
    std::vector<bool> exited(processes.size(), false);
    std::vector<pollfd> items;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < processes.size(); ++i) {
        if (!processes[i].handle) continue;
        items.push_back({static_cast<int>(processes[i].handle.value), POLLIN, 0});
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
    const int pidfd = static_cast<int>(process.handle.value);
    return process.handle && lnx::SignalInstance(pidfd, SIGKILL) && lnx::WaitForExit(pidfd, waitMs)
               ? EndResult::Ended
               : EndResult::NotEnded;
}

EndResult EndProcess(const LockingProcess& process, std::uint32_t waitMs) {
    return EndOpenedProcess(OpenListedProcess(process), waitMs);
}

} // namespace sys
