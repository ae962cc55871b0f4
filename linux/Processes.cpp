// Processes as /proc shows them: the listing, a process's stat, and who and
// what it is.
#include "linux/Processes.h"

#include "linux/Mounts.h"
#include "linux/Text.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>
#include <string_view>
#include <unordered_map>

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

// Whether the caller is of the group, as its effective or a supplementary one.
bool InGroup(gid_t group) {
    if (::getegid() == group) return true;
    gid_t groups[256];
    const int count = ::getgroups(256, groups);
    return std::find(groups, groups + (count > 0 ? count : 0), group) !=
           groups + (count > 0 ? count : 0);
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

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

// What PIDFD_GET_INFO tells of a process (Linux 6.13 on), in the layout the
// kernel first published; the kernel fills what the size asks for.
struct pidfd_info {
    std::uint64_t mask;
    std::uint64_t cgroupid;
    std::uint32_t pid, tgid, ppid;
    std::uint32_t ruid, rgid, euid, egid, suid, sgid, fsuid, fsgid;
    std::int32_t exit_code;
};
static_assert(sizeof(pidfd_info) == 64, "the first published size of struct pidfd_info");
constexpr unsigned long kPidfdInfoCreds = 1ul << 1;                  // PIDFD_INFO_CREDS
constexpr unsigned long kPidfdGetInfo = _IOWR(0xFF, 11, pidfd_info); // PIDFD_GET_INFO

// Whether the kernel answers PIDFD_GET_INFO; false from the first sign that
// it does not (no pidfd_open, or a filter that refuses it, or no such
// request).
std::atomic<bool> pidfdInfo{true};

// A pidfd of the process that has the pid now, to ask PIDFD_GET_INFO; none
// where the kernel cannot answer that.
Fd PidfdForInfo(Pid pid) {
    if (!pidfdInfo.load(std::memory_order_relaxed)) return Fd();
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
    if (!pidfd && (errno == ENOSYS || errno == EPERM))
        pidfdInfo.store(false, std::memory_order_relaxed);
    return pidfd;
}

// The real uid of the process whose /proc directory is open, as its status
// tells it: asked of the pidfd where there is one and the kernel answers,
// which spares the kernel writing the whole status.
StatusIds RealUid(int processDir, int pidfd, std::string& text) {
    if (pidfd >= 0) {
        pidfd_info info{};
        info.mask = kPidfdInfoCreds;
        if (::ioctl(pidfd, kPidfdGetInfo, &info) == 0 && (info.mask & kPidfdInfoCreds) != 0) {
            StatusIds ids;
            ids.valid = true;
            ids.realUid = info.ruid;
            ids.effectiveUid = info.euid;
            return ids;
        }
        if (errno == ENOTTY || errno == EINVAL) pidfdInfo.store(false, std::memory_order_relaxed);
    }
    return ReadRecordAt(processDir, "status", text) ? ParseStatusUid(text) : StatusIds();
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

std::wstring ForeignPidNamespace(int proc) {
    std::string self;
    const std::wstring own = std::to_wstring(::getpid());
    if (!ReadLinkAt(proc, "self", self))
        return L"/proc belongs to another pid namespace than this program's (it does not show "
               L"this program, pid " +
               own + L")";
    if (WideFromBytes(self) != own)
        return L"/proc belongs to another pid namespace than this program's (it shows this "
               L"program, pid " +
               own + L", as pid " + WideFromBytes(self) + L")";
    return std::wstring();
}

std::wstring HiddenProcesses(int proc) {
    // Root sees through every hidepid.
    if (::geteuid() == 0) return std::wstring();
    struct stat info {};
    std::string table;
    if (::fstat(proc, &info) != 0 || !ReadFileAt(proc, "self/mountinfo", table))
        return std::wstring();
    const ProcOptions options = ProcMountOptions(table, major(info.st_dev), minor(info.st_dev));
    if (options.hidepid.empty() || (options.hasGid && InGroup(options.gid))) return std::wstring();
    return L"/proc is mounted with hidepid=" + WideFromBytes(options.hidepid);
}

bool ReadStat(int processDir, std::string& buffer, StatRecord& stat) {
    if (!ReadRecordAt(processDir, "stat", buffer)) return false;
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

bool CgroupsCanName(int proc) {
    constexpr long kCgroupMagic = 0x27e0eb;    // CGROUP_SUPER_MAGIC
    constexpr long kCgroup2Magic = 0x63677270; // CGROUP2_SUPER_MAGIC
    // The kernel's first cgroup namespace has this inode number: from it,
    // every cgroup of the system shows below the hierarchy's root.
    constexpr std::string_view kFirstNamespace = "cgroup:[4026531835]";
    std::string own, text;
    if (!ReadLinkAt(proc, "self/ns/cgroup", own) || own != kFirstNamespace ||
        !ReadRecordAt(proc, "self/cgroup", text))
        return true;
    // The hierarchy whose path names the unit: name=systemd where there is
    // one, else the unified one.
    const bool named = text.find(":name=systemd:") != std::string::npos;
    const char* places[] = {"/sys/fs/cgroup/systemd", nullptr, nullptr};
    if (!named) {
        places[0] = "/sys/fs/cgroup/unified";
        places[1] = "/sys/fs/cgroup";
    }
    std::string mountInfo;
    if (!ReadFileAt(proc, "self/mountinfo", mountInfo)) return true;
    const std::vector<MountLine> mounts = ParseMountTable(mountInfo);
    for (const char* place : places) {
        if (place == nullptr) break;
        struct statfs fs {};
        if (::statfs(place, &fs) != 0 || fs.f_type != (named ? kCgroupMagic : kCgroup2Magic))
            continue;
        // The mount that shows there last is the one seen.
        const MountLine* seen = nullptr;
        for (const MountLine& mount : mounts)
            if (mount.mountPoint == place) seen = &mount;
        if (seen == nullptr || seen->root != "/") return true;
        const Fd dir(::open(place, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir) return true;
        bool below = false;
        ForEachEntry(dir.Get(), [&](const char* name, unsigned char type) {
            if (name[0] == '.') return;
            struct stat info {};
            if (type == DT_DIR || (type == DT_UNKNOWN &&
                                   (::fstatat(dir.Get(), name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
                                    S_ISDIR(info.st_mode))))
                below = true;
        });
        return below;
    }
    return true;
}

bool ReadIdentity(int processDir, LockingProcess& record, bool readCgroup) {
    // Opened before the stat is read: a directory that still reads after it
    // is the process that had the pid when the pidfd was opened.
    const Fd pidfd = PidfdForInfo(record.pid);
    std::string text;
    StatRecord stat;
    if (!ReadStat(processDir, text, stat) || (stat.flags & kKernelThreadFlag) != 0) return false;
    record.creationTime = stat.startTime;
    if (ReadLinkAt(processDir, "exe", text)) record.exePath = WideFromBytes(text);
    const StatusIds ids = RealUid(processDir, pidfd.Get(), text);
    std::string account;
    if (ids.valid && AccountName(ids.realUid, account)) record.user = WideFromBytes(account);
    if (!readCgroup) return true;
    // The system's manager may start a service's process again when it
    // ends. A unit of a user's own manager (below user@UID.service) is not
    // named: the system's manager, which the advice addresses, does not run it.
    const CgroupPlace place =
        ReadRecordAt(processDir, "cgroup", text) ? ParseCgroup(text) : CgroupPlace();
    if (place.valid && place.owner == UnitOwner::System && place.unit.size() > 8 &&
        place.unit.substr(place.unit.size() - 8) == ".service")
        record.services.push_back(WideFromBytes(place.unit));
    if (place.valid && !place.container.empty()) record.container = WideFromBytes(place.container);
    return true;
}

} // namespace lnx
