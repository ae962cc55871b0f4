// The process list and a process's identity.
#include "tests/linux/LinuxTestSupport.h"

#include "core/System.h"
#include "linux/Processes.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace lnxtest;

// Checks what ReadIdentity writes into a LockingProcess against the same facts taken another way:
// the account database, the /proc/self/exe link and the parsed stat and status text. Each test
// sets the record's pid first and passes a descriptor of that process's /proc folder; the last
// argument says whether the cgroup is to be read. This helper tries pids 2 to 199 for a process
// with the kernel thread flag and returns 0 if it sees none, as can happen in a pid namespace, and
// the first test then ends early.
Pid FindKernelThread() {
    std::string text;
    for (Pid pid = 2; pid < 200; ++pid) {
        const lnx::StatRecord stat = StatOf(pid, text);
        if (stat.valid && (stat.flags & lnx::kKernelThreadFlag) != 0) return pid;
    }
    return 0;
}

TEST(LinuxProcesses, IdentityOfThisProcessAndNoneForAKernelThread) {
    const lnx::Fd self(::open("/proc/self", O_RDONLY | O_DIRECTORY));
    LockingProcess record;
    record.pid = static_cast<Pid>(::getpid());
    ASSERT_TRUE(lnx::ReadIdentity(self.Get(), record, true));
    EXPECT_EQ(record.exePath, Wide(ReadLink("/proc/self/exe")));
    const passwd* account = ::getpwuid(::getuid());
    ASSERT_NE(account, nullptr);
    EXPECT_EQ(record.user, Wide(account->pw_name));
    std::string text;
    // The creation time is the start time from stat, unconverted. Pids are reused, so it takes
    // both to name one process.
    EXPECT_EQ(record.creationTime, StatOf(static_cast<Pid>(::getpid()), text).startTime);
    const std::vector<Pid> pids =
        lnx::ListProcessIds(lnx::Fd(::open("/proc", O_RDONLY | O_DIRECTORY)).Get());
    EXPECT_TRUE(std::is_sorted(pids.begin(), pids.end()));
    EXPECT_NE(std::find(pids.begin(), pids.end(), static_cast<Pid>(::getpid())), pids.end());

    const Pid thread = FindKernelThread();
    if (thread == 0) {
        std::printf("no kernel thread is visible here: that part is not checked\n");
        return;
    }
    const lnx::Fd dir(::open(("/proc/" + std::to_string(thread)).c_str(), O_RDONLY | O_DIRECTORY));
    LockingProcess kernel;
    kernel.pid = thread;
    EXPECT_FALSE(lnx::ReadIdentity(dir.Get(), kernel, true));
    // Its current directory is "/", but a scan of "/" never lists it.
    const std::vector<LockingProcess> found =
        sys::FindLockingProcesses(*sys::ResolveTarget(L"/")).processes;
    for (const LockingProcess& process : found)
        EXPECT_NE(process.pid, thread);
    // The loop above would also pass on an empty list, so the scan must have found something.
    EXPECT_FALSE(found.empty());
}

// The account shown is the process's real one, as its status tells it, also
// where its effective account is another.
TEST(LinuxProcesses, TheAccountIsTheRealOne) {
    if (::geteuid() != 0) {
        std::printf("not root: a process of two accounts cannot be made here\n");
        GTEST_SKIP();
    }
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const std::wstring expected = Wide(nobody->pw_name);
    // Only the real uid changes; the effective and saved ones stay 0. This needs root, hence the
    // skip above.
    Child child("", "", "", [&] { return ::setresuid(nobody->pw_uid, 0, 0) == 0; });
    ASSERT_GT(child.pid, 0);
    LockingProcess record;
    record.pid = static_cast<Pid>(child.pid);
    std::string status;
    const std::string dir = "/proc/" + std::to_string(child.pid);
    const bool read = lnx::ReadIdentity(
        lnx::Fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY)).Get(), record, false);
    const lnx::StatusIds ids = lnx::ParseStatusUid(
        lnx::ReadFileAt(AT_FDCWD, (dir + "/status").c_str(), status) ? status : "");
    ASSERT_TRUE(read);
    EXPECT_EQ(ids.realUid, nobody->pw_uid);
    // Shows that the child really had two accounts. With equal ids, the check of the name below
    // could not tell which one was used.
    EXPECT_EQ(ids.effectiveUid, 0u);
    EXPECT_EQ(record.user, expected);
}

// The cgroup is passed over only where it would name nothing: every
// process visible here has the same service and container either way.
TEST(LinuxProcesses, CgroupsPassedOverOnlyWhereTheyNameNothing) {
    const lnx::Fd proc(::open("/proc", O_RDONLY | O_DIRECTORY));
    const bool canName = lnx::CgroupsCanName(proc.Get());
    std::printf("a cgroup can name a service or container here: %s\n", canName ? "yes" : "no");
    int compared = 0;
    for (const Pid pid : lnx::ListProcessIds(proc.Get())) {
        const lnx::Fd dir(::open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY));
        LockingProcess full, decided;
        full.pid = decided.pid = pid;
        // A process may end between the listing and either read, and kernel threads have no
        // identity, so such pids are skipped.
        if (!dir || !lnx::ReadIdentity(dir.Get(), full, true) ||
            !lnx::ReadIdentity(dir.Get(), decided, canName))
            continue;
        // Where canName is true, both reads were made alike; the comparison has force only where
        // it is false and the second read passed over the cgroup.
        EXPECT_EQ(decided.services, full.services) << pid;
        EXPECT_EQ(decided.container, full.container) << pid;
        EXPECT_EQ(decided.user, full.user) << pid;
        ++compared;
    }
    // Guards against a run in which every pid was skipped and nothing was compared.
    EXPECT_GT(compared, 0);
}

} // namespace
