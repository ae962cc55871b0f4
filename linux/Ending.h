// Ending one listed instance of a process through a pidfd.
#pragma once

#include "core/Records.h"
#include "linux/Files.h"

#include <cstdint>

namespace lnx {

// Ending a listed process. The pidfd is opened first: while it stands for a
// live process, the pid cannot pass to another one, so the start time read
// next, through /proc, is that of the process the pidfd names. An invalid Fd
// when the pid names no process now, or a later instance than the one listed.
Fd OpenListedInstance(const LockingProcess& process);
// Sends the signal to the process of the pidfd, never to a later holder of
// its pid.
bool SignalInstance(int pidfd, int signal);
// Waits up to waitMs for the process of the pidfd to end; true when it has.
bool WaitForExit(int pidfd, std::uint32_t waitMs);

} // namespace lnx
