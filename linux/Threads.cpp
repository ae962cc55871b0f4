// Passes spread over threads: the number of threads, and the pass.
#include "linux/Threads.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <vector>

namespace lnx {

namespace {

constexpr std::size_t kMostThreads = 32;

std::size_t UsableCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<std::size_t>(count);
    }
    return 1;
}

struct Pass {
    std::size_t count = 0;
    const std::function<void(std::size_t, std::size_t)>* work = nullptr;
    std::atomic<std::size_t> next{0};
};

struct Seat {
    Pass* pass = nullptr;
    std::size_t slot = 0;
};

void Work(Pass& pass, std::size_t slot) {
    for (;;) {
        const std::size_t index = pass.next.fetch_add(1, std::memory_order_relaxed);
        if (index >= pass.count) return;
        (*pass.work)(index, slot);
    }
}

// A thread of the pass works with a descriptor table of its own, a copy of
// the program's: its opens and closes then take no lock that the other
// threads take, and the kernel counts no reference for each use of a
// descriptor, which it does only in a table that threads share; such a
// table also grows without waiting for the other processors. Where the
// table cannot be unshared, it is shared.
void* RunSeat(void* argument) {
    const Seat& seat = *static_cast<const Seat*>(argument);
    (void)::unshare(CLONE_FILES);
    Work(*seat.pass, seat.slot);
    return nullptr;
}

} // namespace

std::size_t ThreadsFor(std::size_t items, std::size_t descriptorsEach) {
    std::size_t threads = std::min({UsableCpus(), kMostThreads, std::max<std::size_t>(items, 1)});
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        const std::size_t room =
            limit.rlim_cur > kReservedDescriptors
                ? static_cast<std::size_t>(limit.rlim_cur - kReservedDescriptors) /
                      std::max<std::size_t>(descriptorsEach, 1)
                : 0;
        threads = std::max<std::size_t>(1, std::min(threads, room));
    }
    return threads;
}

void ForEachIndex(std::size_t count, std::size_t threads,
                  const std::function<void(std::size_t, std::size_t)>& work) {
    Pass pass;
    pass.count = count;
    pass.work = &work;
    // The calling thread waits while the others work: a new thread is put
    // beside the one that starts it, and one that keeps working there shares
    // its processor with it for as long as the scheduler leaves them so. A
    // thread that cannot be started leaves its share to the others.
    std::vector<Seat> seats(threads > 1 ? threads : 0);
    std::vector<pthread_t> started;
    started.reserve(seats.size());
    for (std::size_t slot = 0; slot < seats.size(); ++slot) {
        seats[slot] = {&pass, slot};
        pthread_t thread;
        if (::pthread_create(&thread, nullptr, RunSeat, &seats[slot]) != 0) break;
        started.push_back(thread);
    }
    if (started.empty()) Work(pass, 0);
    for (const pthread_t thread : started)
        ::pthread_join(thread, nullptr);
}

} // namespace lnx
