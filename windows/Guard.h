// The one stall guard of the Windows scan. Calls that can stall for good (the
// name of a handle whose file is on an offline network share, an account on a
// domain whose controller does not answer, a file's final path) run on a
// thread of the guard, each given kCallLimit from when it starts. A job whose
// call overruns is left behind on its thread, which ends when the call
// returns, if ever; the guard goes on with a fresh thread.
//
// A job is one lookup (Guarded: its answer, or nothing when it came too late)
// or a longer run that marks each of its calls that can stall (BeginCall,
// EndCall) and is run again, on the fresh thread, to go on where it was left
// (the walk of the handle snapshot).
#pragma once

#include <atomic>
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

constexpr std::chrono::milliseconds kCallLimit(250);

// One job handed to the guard. Everything it touches after a call that
// overran is its own: a job left behind outlives the caller that asked for it.
struct GuardedJob {
    std::function<void(GuardedJob&)> run;
    bool started = false; // guarded by GuardState::mutex
    bool done = false;    // likewise
    // When the call now running began, in nanoseconds of the steady clock;
    // kNoCall between calls, kLeftBehind once the guard has left the job.
    static constexpr std::int64_t kNoCall = -1;
    static constexpr std::int64_t kLeftBehind = -2;
    std::atomic<std::int64_t> callStartedNs{kNoCall};
};

// Marks, inside a job's run, the start and the end of a call that can stall.
// EndCall is false when the call overran: the job has been left behind and
// must return without touching anything it shares.
void BeginCall(GuardedJob& job);
bool EndCall(GuardedJob& job);

struct GuardState {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::shared_ptr<GuardedJob>> queue;
    std::uint64_t generation = 0; // the current thread's; a left one sees another
    bool stopping = false;
    std::uint64_t overruns = 0;
};

// The guard of one scan: its thread is started with the first job and ended
// when the guard goes; only a thread stuck in a call is left behind. Jobs of
// one guard run one at a time, in the order they were handed over.
struct StallGuard {
    std::shared_ptr<GuardState> state = std::make_shared<GuardState>();
    std::thread thread; // the current one; guarded by state->mutex
    StallGuard() = default;
    StallGuard(const StallGuard&) = delete;
    StallGuard& operator=(const StallGuard&) = delete;
    ~StallGuard();
};

// Runs the job under the guard: true when it finished, false when one of its
// calls overran and it was left behind (counted among the guard's overruns).
bool RunGuardedJob(StallGuard& guard, const std::shared_ptr<GuardedJob>& job);

// The answer of lookup, or nothing when it did not come in time. The lookup
// must own what it uses.
template <typename T> std::optional<T> Guarded(StallGuard& guard, std::function<T()> lookup) {
    auto answer = std::make_shared<std::optional<T>>();
    auto job = std::make_shared<GuardedJob>();
    job->run = [answer, lookup](GuardedJob& self) {
        BeginCall(self);
        *answer = lookup();
        EndCall(self);
    };
    if (!RunGuardedJob(guard, job)) return std::nullopt;
    return std::move(*answer);
}

// The calls of this guard that did not answer in time.
std::uint64_t Overruns(StallGuard& guard);

} // namespace winsys
