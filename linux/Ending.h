// Ending one listed instance of a process through a pidfd, and the one check
// that a pid still names the instance that was listed.
#pragma once

#include "core/Records.h"
#include "linux/Files.h"

#include <cstdint>

namespace lnx {

// Why a pid does not (or no longer) name the listed instance.
enum class PidRefFailure {
    None,          // it does, and the process runs
    Exited,        // it does, but the process has exited (a zombie): it holds nothing
    NoProcess,     // no process has that pid now
    OtherInstance, // a later process has that pid
    Unreadable,    // the system would not tell (the errno kept says why)
};

// A listed process pinned down: a pidfd of the process that has the pid now
// and what /proc says of it. While the pidfd stands for a live process, the
// pid cannot pass to another one, so the stat read after opening it is that
// of the process the pidfd names.
struct PidRef {
    Pid pid = 0;
    Fd pidfd;
    std::uint64_t startTime = 0; // as the listed record has it
    PidRefFailure failure = PidRefFailure::Unreadable;
    int error = 0; // with Unreadable: the errno of the step that failed
    // What its stat says, read once the pidfd was open (with None and Exited).
    Pid parentPid = 0;
    Pid group = 0;
    Pid session = 0;
    std::uint32_t terminal = 0;
};

// Opens and verifies the listed instance. The pidfd is kept whenever the pid
// names that instance (None and Exited); otherwise it is closed.
PidRef VerifiedPidRef(const LockingProcess& listed);

// Sends the signal to the process of the pidfd, never to a later holder of
// its pid.
bool SignalInstance(int pidfd, int signal);
// Waits up to waitMs for the process of the pidfd to end; true when it has.
bool WaitForExit(int pidfd, std::uint32_t waitMs);

} // namespace lnx
