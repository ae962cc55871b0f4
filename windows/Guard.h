// Lookups that can stall for good (an account on a domain whose controller
// does not answer, a file name on an offline network share) run one at a
// time on a thread of the guard, each given kLookupLimit from when it starts.
// One that overruns is left behind on its thread, which ends when the lookup
// returns, if ever; the next lookup runs on a fresh thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace winsys {

constexpr std::chrono::milliseconds kLookupLimit(250);

// One lookup handed to the guard. Everything it touches is its own: a lookup
// left behind outlives the caller that asked for it.
struct GuardedJob {
    std::function<void()> run;
    bool started = false;
    bool done = false;
    std::chrono::steady_clock::time_point startedAt{};
};

struct GuardState {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::shared_ptr<GuardedJob>> queue;
    std::uint64_t generation = 0; // the current thread's; a left one sees another
    bool stopping = false;
    std::uint64_t overruns = 0;
};

// The guard of one scan: its thread is started with the first lookup and
// ended when the guard goes; only a thread stuck in a lookup is left behind.
struct LookupGuard {
    std::shared_ptr<GuardState> state = std::make_shared<GuardState>();
    std::thread thread; // the current one; guarded by state->mutex
    LookupGuard() = default;
    LookupGuard(const LookupGuard&) = delete;
    LookupGuard& operator=(const LookupGuard&) = delete;
    ~LookupGuard();
};

// Runs the job under the guard; true when it finished in time.
bool RunGuardedJob(LookupGuard& guard, const std::shared_ptr<GuardedJob>& job);

// The answer of lookup, or nothing when it did not come in time (counted
// among the guard's overruns). The lookup must own what it uses.
template <typename T> std::optional<T> Guarded(LookupGuard& guard, std::function<T()> lookup) {
    auto answer = std::make_shared<std::optional<T>>();
    auto job = std::make_shared<GuardedJob>();
    job->run = [answer, lookup] { *answer = lookup(); };
    if (!RunGuardedJob(guard, job)) return std::nullopt;
    return std::move(*answer);
}

// Lookups of this guard that did not answer in time.
std::uint64_t Overruns(LookupGuard& guard);

} // namespace winsys
