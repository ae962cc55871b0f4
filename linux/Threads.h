// Passes over many processes spread over threads, one per usable processor:
// how many threads a pass may use, and the pass itself.
#pragma once

#include <cstddef>
#include <functional>

namespace lnx {

// Descriptors left to the rest of the program while a pass runs (standard
// streams, /proc, the target's own).
constexpr std::size_t kReservedDescriptors = 32;

// How many threads a pass over `items` may use when each has up to
// `descriptorsEach` descriptors open at once: one per usable processor, as
// many as the descriptor limit leaves room for (a thread short of
// descriptors would pass items over), not more than items, at least one.
std::size_t ThreadsFor(std::size_t items, std::size_t descriptorsEach);

// Calls work(index, slot) once for every index below count, on up to
// `threads` threads at once; slot, below threads, tells which thread makes
// the call. Each thread has a descriptor table of its own where the system
// allows, so a call closes what it opens before it returns. The calling
// thread makes every call where one thread is all there may be or none can
// be started. Returns once all calls have returned.
void ForEachIndex(std::size_t count, std::size_t threads,
                  const std::function<void(std::size_t index, std::size_t slot)>& work);

} // namespace lnx
