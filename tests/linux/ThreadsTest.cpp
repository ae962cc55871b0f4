// A pass spread over threads: every index once, each call told its thread,
// and no more threads than the descriptor limit leaves room for.
#include "linux/Threads.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>

#include <atomic>
#include <vector>

namespace {

TEST(LinuxThreads, EveryIndexOnceEachOnItsThread) {
    for (const std::size_t threads : {std::size_t{1}, std::size_t{8}}) {
        constexpr std::size_t kCount = 20000;
        std::vector<std::atomic<int>> calls(kCount);
        std::vector<std::atomic<pthread_t>> owners(threads);
        std::atomic<bool> slotShared{false};
        std::atomic<bool> outOfRange{false};
        lnx::ForEachIndex(kCount, threads, [&](std::size_t index, std::size_t slot) {
            calls[index].fetch_add(1);
            if (slot >= threads) {
                outOfRange = true;
                return;
            }
            // A slot is one thread's: never another one's at the same time.
            pthread_t none{};
            if (!owners[slot].compare_exchange_strong(none, ::pthread_self()) &&
                !::pthread_equal(none, ::pthread_self()))
                slotShared = true;
        });
        for (std::size_t i = 0; i < kCount; ++i)
            ASSERT_EQ(calls[i].load(), 1) << "index " << i << " of " << threads << " threads";
        EXPECT_FALSE(outOfRange);
        EXPECT_FALSE(slotShared);
        // One thread is the calling one.
        if (threads == 1) {
            EXPECT_TRUE(::pthread_equal(owners[0].load(), ::pthread_self()));
        }
    }
}

TEST(LinuxThreads, NoMoreThreadsThanDescriptorsLeaveRoomFor) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit tight = saved;
    tight.rlim_cur = lnx::kReservedDescriptors + 3 * 4;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    const std::size_t three = lnx::ThreadsFor(1000, 4);
    tight.rlim_cur = lnx::kReservedDescriptors;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    const std::size_t none = lnx::ThreadsFor(1000, 4);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_LE(three, 3u);
    EXPECT_GE(three, 1u);
    EXPECT_EQ(none, 1u); // the calling thread, whatever the room
    EXPECT_EQ(lnx::ThreadsFor(1, 4), 1u);
}

} // namespace
