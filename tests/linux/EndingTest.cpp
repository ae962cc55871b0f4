// Ending a listed instance, and only that one.
#include "tests/linux/LinuxTestSupport.h"

#include "core/System.h"
#include "linux/Ending.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace lnxtest;

// The record a scan makes of a process: its pid and start time.
LockingProcess Listed(pid_t pid) {
    std::string text;
    LockingProcess listed;
    listed.pid = static_cast<Pid>(pid);
    listed.creationTime = StatOf(listed.pid, text).startTime;
    return listed;
}

TEST(LinuxProcesses, EndingTakesTheListedInstanceOnly) {
    Child child;
    ASSERT_GT(child.pid, 0);
    const LockingProcess listed = Listed(child.pid);

    // Another start time is another instance: it is left alone.
    LockingProcess other = listed;
    other.creationTime += 1;
    const lnx::PidRef otherRef = lnx::VerifiedPidRef(other);
    EXPECT_EQ(otherRef.failure, lnx::PidRefFailure::OtherInstance);
    EXPECT_FALSE(otherRef.pidfd);
    EXPECT_EQ(sys::EndProcess(other, 100), sys::EndResult::NotEnded);

    {
        const lnx::PidRef ref = lnx::VerifiedPidRef(listed);
        EXPECT_EQ(ref.failure, lnx::PidRefFailure::None);
        ASSERT_TRUE(ref.pidfd);
        EXPECT_EQ(ref.parentPid, static_cast<Pid>(::getpid()));
        EXPECT_FALSE(lnx::WaitForExit(ref.pidfd.Get(), 0)); // alive
    }
    EXPECT_EQ(sys::EndProcess(listed, 3000), sys::EndResult::Ended);
    int status = 0;
    ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    child.pid = -1;
    // Collected, the pid names no process, and the check says so.
    EXPECT_EQ(lnx::VerifiedPidRef(listed).failure, lnx::PidRefFailure::NoProcess);
    EXPECT_EQ(sys::EndProcess(listed, 100), sys::EndResult::NotEnded);
}

TEST(LinuxProcesses, AProcessThatDoesNotEndInTimeIsAFailure) {
    // A child that is sent no signal (signal 0 only checks that it can be
    // sent) does not end: the wait runs out.
    Child child;
    ASSERT_GT(child.pid, 0);
    const LockingProcess listed = Listed(child.pid);
    const lnx::PidRef ref = lnx::VerifiedPidRef(listed);
    const lnx::Fd& pidfd = ref.pidfd;
    ASSERT_TRUE(pidfd);
    EXPECT_TRUE(lnx::SignalInstance(pidfd.Get(), 0));
    EXPECT_FALSE(lnx::WaitForExit(pidfd.Get(), 50));
    EXPECT_TRUE(lnx::SignalInstance(pidfd.Get(), SIGKILL));
    EXPECT_TRUE(lnx::WaitForExit(pidfd.Get(), 3000));
}

// Whether a listed instance still runs: a zombie and a collected process
// have ended, another start time on the pid is another process.
TEST(LinuxProcesses, TheListedInstanceRunsUntilItExits) {
    Child child;
    ASSERT_GT(child.pid, 0);
    const LockingProcess listed = Listed(child.pid);
    EXPECT_EQ(sys::ListedInstanceState(listed), sys::InstanceState::Running);
    LockingProcess other = listed;
    other.creationTime += 1;
    EXPECT_EQ(sys::ListedInstanceState(other), sys::InstanceState::Gone);
    ::close(child.input);
    child.input = -1;
    // Exited, not yet collected: a zombie, which holds nothing any more.
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(sys::ListedInstanceState(listed), sys::InstanceState::Gone);
    // Still the listed instance, which can be signalled, but it has exited.
    const lnx::PidRef zombie = lnx::VerifiedPidRef(listed);
    EXPECT_EQ(zombie.failure, lnx::PidRefFailure::Exited);
    EXPECT_TRUE(zombie.pidfd);
    ASSERT_EQ(::waitpid(child.pid, nullptr, 0), child.pid);
    child.pid = -1;
    EXPECT_EQ(sys::ListedInstanceState(listed), sys::InstanceState::Gone);
}

// Of the listed processes, the caller's parent is the caller's: the listed
// instance only.
TEST(LinuxProcesses, TheCallersParentIsItsOwnAndOnlyAsListed) {
    const LockingProcess parent = Listed(::getppid());
    LockingProcess laterOnItsPid = parent;
    laterOnItsPid.creationTime += 1;
    // Among many others (judged on several threads at once), in the order listed.
    struct Children {
        std::vector<std::unique_ptr<Child>> all;
        // The last one started ends first: each child keeps the input ends
        // of those started before it.
        ~Children() {
            while (!all.empty())
                all.pop_back();
        }
    } children;
    std::vector<LockingProcess> listed;
    for (int i = 0; i < 64; ++i) {
        children.all.push_back(std::make_unique<Child>());
        ASSERT_GT(children.all.back()->pid, 0);
        listed.push_back(Listed(children.all.back()->pid));
        if (i == 20) listed.push_back(laterOnItsPid);
        if (i == 40) listed.push_back(parent);
    }
    const std::vector<sys::CallerProcess> callers = sys::FindCallers(listed);
    ASSERT_EQ(callers.size(), 1u);
    EXPECT_EQ(callers[0].process.pid, parent.pid);
    EXPECT_EQ(callers[0].process.creationTime, parent.creationTime);
    EXPECT_EQ(callers[0].relation, sys::CallerRelation::Parent);
}

} // namespace
