#include "windows/Guard.h"

#include <utility>

namespace winsys {

namespace {

// How long the caller waits before it looks again when the job is between
// calls: a call that starts meanwhile is seen overrunning at most this late.
constexpr std::chrono::milliseconds kWatchInterval(20);

std::int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void RunJobs(std::shared_ptr<GuardState> state, std::uint64_t generation) {
    std::unique_lock<std::mutex> lock(state->mutex);
    for (;;) {
        state->changed.wait(lock, [&] {
            return state->generation != generation || state->stopping || !state->queue.empty();
        });
        if (state->generation != generation || state->queue.empty()) return;
        std::shared_ptr<GuardedJob> job = std::move(state->queue.front());
        state->queue.pop_front();
        job->started = true;
        state->changed.notify_all();
        lock.unlock();
        job->run(*job);
        lock.lock();
        job->done = true;
        // A thread left behind stops here; its job's outcome is not read.
        if (state->generation != generation) return;
        state->changed.notify_all();
    }
}

std::thread StartThread(const std::shared_ptr<GuardState>& state) {
    return std::thread(RunJobs, state, state->generation);
}

} // namespace

void BeginCall(GuardedJob& job) {
    job.callStartedNs.store(NowNs());
}

bool EndCall(GuardedJob& job) {
    return job.callStartedNs.exchange(GuardedJob::kNoCall) != GuardedJob::kLeftBehind;
}

StallGuard::~StallGuard() {
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->stopping = true;
        state->changed.notify_all();
    }
    // No job runs now: the current thread ends at once.
    if (thread.joinable()) thread.join();
}

bool RunGuardedJob(StallGuard& guard, const std::shared_ptr<GuardedJob>& job) {
    GuardState& state = *guard.state;
    std::unique_lock<std::mutex> lock(state.mutex);
    if (!guard.thread.joinable()) guard.thread = StartThread(guard.state);
    state.queue.push_back(job);
    state.changed.notify_all();
    const std::int64_t limitNs = std::chrono::nanoseconds(kCallLimit).count();
    for (;;) {
        if (job->done) return true;
        if (!job->started) {
            state.changed.wait(lock);
            continue;
        }
        std::int64_t started = job->callStartedNs.load();
        const std::int64_t now = NowNs();
        if (started >= 0 && now - started >= limitNs) {
            // The job's thread owns the outcome when its call ends first.
            if (!job->callStartedNs.compare_exchange_strong(started, GuardedJob::kLeftBehind))
                continue;
            // Overrun: the thread stays with the job, a fresh one takes the rest.
            ++state.overruns;
            ++state.generation;
            guard.thread.detach();
            guard.thread = StartThread(guard.state);
            state.changed.notify_all();
            return false;
        }
        const std::int64_t wakeNs = started >= 0
                                        ? started + limitNs
                                        : now + std::chrono::nanoseconds(kWatchInterval).count();
        state.changed.wait_until(
            lock,
            std::chrono::steady_clock::time_point(
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::nanoseconds(wakeNs))),
            [&] { return job->done; });
    }
}

std::uint64_t Overruns(StallGuard& guard) {
    std::lock_guard<std::mutex> lock(guard.state->mutex);
    return guard.state->overruns;
}

} // namespace winsys
