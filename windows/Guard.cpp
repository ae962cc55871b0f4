#include "windows/Guard.h"

#include <utility>

namespace winsys {

namespace {

void RunLookups(std::shared_ptr<GuardState> state, std::uint64_t generation) {
    std::unique_lock<std::mutex> lock(state->mutex);
    for (;;) {
        state->changed.wait(lock, [&] {
            return state->generation != generation || state->stopping || !state->queue.empty();
        });
        if (state->generation != generation || state->queue.empty()) return;
        std::shared_ptr<GuardedJob> job = std::move(state->queue.front());
        state->queue.pop_front();
        job->started = true;
        job->startedAt = std::chrono::steady_clock::now();
        state->changed.notify_all();
        lock.unlock();
        job->run();
        lock.lock();
        job->done = true;
        // A thread left behind stops here; its job's answer is not read.
        if (state->generation != generation) return;
        state->changed.notify_all();
    }
}

std::thread StartThread(const std::shared_ptr<GuardState>& state) {
    return std::thread(RunLookups, state, state->generation);
}

} // namespace

LookupGuard::~LookupGuard() {
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->stopping = true;
        state->changed.notify_all();
    }
    // No lookup runs now: the current thread ends at once.
    if (thread.joinable()) thread.join();
}

bool RunGuardedJob(LookupGuard& guard, const std::shared_ptr<GuardedJob>& job) {
    GuardState& state = *guard.state;
    std::unique_lock<std::mutex> lock(state.mutex);
    if (!guard.thread.joinable()) guard.thread = StartThread(guard.state);
    state.queue.push_back(job);
    state.changed.notify_all();
    for (;;) {
        if (job->done) return true;
        if (!job->started) {
            state.changed.wait(lock);
            continue;
        }
        const auto deadline = job->startedAt + kLookupLimit;
        if (state.changed.wait_until(lock, deadline, [&] { return job->done; })) return true;
        // Overrun: the thread stays with the job, a fresh one takes the rest.
        ++state.overruns;
        ++state.generation;
        guard.thread.detach();
        guard.thread = StartThread(guard.state);
        state.changed.notify_all();
        return false;
    }
}

std::uint64_t Overruns(LookupGuard& guard) {
    std::lock_guard<std::mutex> lock(guard.state->mutex);
    return guard.state->overruns;
}

} // namespace winsys
