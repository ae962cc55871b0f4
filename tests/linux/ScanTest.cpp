// The scan over real child processes, and what the caller's rights leave unread.
#include "tests/linux/LinuxTestSupport.h"

#include "core/PathRules.h"
#include "core/System.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace lnxtest;

class LinuxScan : public TempFolderTest {};

const LockingProcess* Find(const std::vector<LockingProcess>& found, pid_t pid) {
    for (const LockingProcess& process : found)
        if (process.pid == static_cast<Pid>(pid)) return &process;
    return nullptr;
}

// The paths a record holds, as the program's text: the scan keeps them as
// the system's bytes.
std::vector<std::wstring> PathsOf(LockingProcess process) {
    EXPECT_TRUE(process.lockedPaths.empty());
    WidenLockedPaths(process);
    return process.lockedPaths;
}

TEST_F(LinuxScan, FindsChildrenByIdentityAndByPathAndNeverItself) {
    const std::string file = Make("held.txt");
    const std::string mapped = Make("map.bin", std::string(4096, 'm'));
    const std::string link = folder + "/other-name.txt";
    ASSERT_EQ(::link(file.c_str(), link.c_str()), 0);
    Child opener(file);
    Child inside("", folder);
    Child mapper("", "", mapped);
    ASSERT_GT(opener.pid, 0);
    ASSERT_GT(inside.pid, 0);
    ASSERT_GT(mapper.pid, 0);
    const int own = ::open(file.c_str(), O_RDONLY | O_CLOEXEC); // this process holds it too

    // The other name of the file finds its holder, named as it holds it.
    std::vector<LockingProcess> found =
        sys::FindLockingProcesses(*sys::ResolveTarget(Wide(link))).processes;
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].pid, static_cast<Pid>(opener.pid));
    EXPECT_EQ(PathsOf(found[0]), std::vector<std::wstring>{Wide(file)});
    EXPECT_EQ(found[0].lockedHow, std::vector<HoldKind>{HoldKind::Open});
    EXPECT_EQ(found[0].exePath, Wide(ReadLink("/proc/self/exe")));

    found = sys::FindLockingProcesses(*sys::ResolveTarget(Wide(mapped))).processes;
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].lockedHow, std::vector<HoldKind>{HoldKind::Mapped});

    found = sys::FindLockingProcesses(*sys::ResolveTarget(Wide(folder))).processes;
    ASSERT_EQ(found.size(), 3u);
    EXPECT_TRUE(std::is_sorted(
        found.begin(), found.end(),
        [](const LockingProcess& a, const LockingProcess& b) { return a.pid < b.pid; }));
    EXPECT_EQ(PathsOf(*Find(found, opener.pid)), std::vector<std::wstring>{Wide(file)});
    EXPECT_EQ(PathsOf(*Find(found, inside.pid)), std::vector<std::wstring>{Wide(folder)});
    EXPECT_EQ(Find(found, inside.pid)->lockedHow, std::vector<HoldKind>{HoldKind::Cwd});
    EXPECT_EQ(PathsOf(*Find(found, mapper.pid)), std::vector<std::wstring>{Wide(mapped)});
    EXPECT_EQ(Find(found, ::getpid()), nullptr);
    ::close(own);
}

// The look at listed processes alone: the listed instances that still hold
// the target, no other holder, no process that has let go since.
TEST_F(LinuxScan, RescanKeepsOnlyListedInstancesThatStillHold) {
    const std::string file = Make("held.txt");
    Child staying(file);
    Child leaving(file);
    Child unlisted(file);
    ASSERT_GT(staying.pid, 0);
    ASSERT_GT(leaving.pid, 0);
    ASSERT_GT(unlisted.pid, 0);
    const ScanTarget target = *sys::ResolveTarget(Wide(file));
    std::vector<LockingProcess> listed;
    for (const LockingProcess& found : sys::FindLockingProcesses(target).processes)
        if (found.pid != static_cast<Pid>(unlisted.pid)) listed.push_back(found);
    ASSERT_EQ(listed.size(), 2u);
    ::kill(leaving.pid, SIGKILL); // it ends, and holds nothing as a zombie
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(leaving.pid), &info, WEXITED | WNOWAIT), 0);
    const std::vector<LockingProcess> again = sys::RescanProcesses(target, listed).processes;
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].pid, static_cast<Pid>(staying.pid));
    // Another start time on a listed pid is another process.
    listed[0].creationTime += 1;
    listed[1].creationTime += 1;
    EXPECT_TRUE(sys::RescanProcesses(target, listed).processes.empty());
}

// An ordinary account for the scan to run as, made once on this machine.
constexpr const char* kProbeAccount = "latchsweep-probe";

bool EnsureProbeAccount(uid_t& uid, gid_t& gid) {
    const std::string command = std::string("id -u ") + kProbeAccount +
                                " >/dev/null 2>&1 || useradd --system --no-create-home"
                                " --shell /usr/sbin/nologin " +
                                kProbeAccount;
    if (std::system(command.c_str()) != 0) return false;
    const passwd* account = ::getpwnam(kProbeAccount);
    if (account == nullptr) return false;
    uid = account->pw_uid;
    gid = account->pw_gid;
    return true;
}

bool BecomeAccount(uid_t uid, gid_t gid) {
    // Dumpable again after the change, so that its own account may read it.
    return ::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0 &&
           ::prctl(PR_SET_DUMPABLE, 1) == 0;
}

// Forks a process that runs `body` and exits with its result.
template <typename Body> pid_t Spawn(Body body) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    return pid;
}

// In a pid namespace of its own, with its own /proc, the machine's other
// processes (and its kernel threads) are out of sight: the processes there
// are exactly the ones this test starts. As an ordinary account, the scan
// cannot read the two that run as root, and counts them; the one of its own
// account it reads.
TEST(LinuxScanRights, ProcessesTheCallerMayNotReadAreCounted) {
    if (::geteuid() != 0) {
        std::printf("not root: the count of unreadable processes is not checked here\n");
        GTEST_SKIP();
    }
    uid_t uid = 0;
    gid_t gid = 0;
    ASSERT_TRUE(EnsureProbeAccount(uid, gid));
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t outer = Spawn([&] {
        ::close(report[0]);
        if (::unshare(CLONE_NEWNS | CLONE_NEWPID) != 0) return 10;
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 11;
        const pid_t init = Spawn([&] {
            if (::mount("proc", "/proc", "proc", 0, nullptr) != 0) return 12;
            int hold[2];
            int ready[2];
            if (::pipe(hold) != 0 || ::pipe(ready) != 0) return 13;
            // A root process holding a file, and one of the account.
            const pid_t rootHolder = Spawn([&] {
                ::close(hold[1]);
                ::close(ready[0]);
                ::close(ready[1]);
                const int fd = ::open("/proc/self/status", O_RDONLY);
                char unit;
                while (::read(hold[0], &unit, 1) > 0) {
                }
                return fd >= 0 ? 0 : 1;
            });
            const pid_t peer = Spawn([&] {
                ::close(hold[1]);
                ::close(ready[0]);
                if (!BecomeAccount(uid, gid)) return 1;
                // The scan starts only once this process is the account's.
                ::close(ready[1]);
                char unit;
                while (::read(hold[0], &unit, 1) > 0) {
                }
                return 0;
            });
            ::close(hold[0]);
            ::close(ready[1]);
            char unit;
            while (::read(ready[0], &unit, 1) > 0) {
            }
            ::close(ready[0]);
            const pid_t scanner = Spawn([&] {
                ::close(hold[1]);
                if (!BecomeAccount(uid, gid)) return 1;
                const std::optional<ScanTarget> target = sys::ResolveTarget(L"/");
                if (!target) return 2;
                const ScanResult result = sys::FindLockingProcesses(*target);
                const std::string line = std::to_string(result.notExamined) + " " +
                                         std::to_string(result.processes.size()) + "\n";
                return ::write(report[1], line.data(), line.size()) ==
                               static_cast<ssize_t>(line.size())
                           ? 0
                           : 3;
            });
            int status = 0;
            ::waitpid(scanner, &status, 0);
            ::close(hold[1]);
            ::waitpid(rootHolder, nullptr, 0);
            ::waitpid(peer, nullptr, 0);
            return WIFEXITED(status) ? WEXITSTATUS(status) : 14;
        });
        int status = 0;
        ::waitpid(init, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 15;
    });
    ::close(report[1]);
    std::string shown;
    char buffer[64];
    ssize_t n = 0;
    while ((n = ::read(report[0], buffer, sizeof buffer)) > 0)
        shown.append(buffer, static_cast<std::size_t>(n));
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(outer, &status, 0), outer);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // The namespace's first process and the root holder; the peer, read,
    // holds "/" as its root and current directory.
    EXPECT_EQ(shown, "2 1\n");
}

} // namespace
