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

std::int64_t NowMs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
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
    const std::int64_t deadline = NowMs() + waitMs;
    for (;;) {
        const std::int64_t left = deadline - NowMs();
        // A pidfd becomes readable when its process has ended.
        pollfd item{pidfd, POLLIN, 0};
        const int rc = ::poll(
            &item, 1, left > 0 ? static_cast<int>(std::min<std::int64_t>(left, INT_MAX)) : 0);
        if (rc > 0) return (item.revents & (POLLIN | POLLHUP)) != 0;
        if (rc == 0) return false;
        if (errno != EINTR) return false;
    }
}

} // namespace lnx

namespace sys {

bool EndProcess(const LockingProcess& process, std::uint32_t waitMs) {
    const lnx::Fd pidfd = lnx::OpenListedInstance(process);
    return pidfd && lnx::SignalInstance(pidfd.value, SIGKILL) &&
           lnx::WaitForExit(pidfd.value, waitMs);
}

} // namespace sys
