// Calls that may wait on a filesystem for good (a network server that is
// gone, a FUSE daemon that hangs: the kernel waits for its answer, and not
// even SIGKILL ends that wait) run in a child process of their own, given
// kFilesystemLimitMs. A thread stuck in such a call would keep the whole
// program from exiting, and with it the descriptors of its output; a child
// is not waited for. The child keeps none of our descriptors but the pipe it
// answers through and those it is lent; one that overruns is killed and left
// behind, to end when its call returns, if ever.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>

namespace lnx {

constexpr int kFilesystemLimitMs = 1000;

struct BoundedAnswer {
    bool answered = false; // the call returned, and `answer` is what it wrote
    bool timedOut = false; // it did not return within the limit
    std::string answer;
};

// Runs `call` in a child process, which keeps of our descriptors those
// lent; its answer is what it returns. Where no child can be started (out of
// processes or memory), the call runs here, unbounded. Not answered when the
// child ended before it returned (a signal), or overran the limit
// (`timedOut`). `filesystem` is the device of the filesystem the call is
// about, where known (0: none): once a call about it has overrun, later
// ones are not tried, and time out at once.
BoundedAnswer RunBounded(const std::function<std::string()>& call,
                         std::initializer_list<int> lent = {}, std::uint64_t filesystem = 0);

} // namespace lnx
