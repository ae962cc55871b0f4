// Ending the holders: the question, the ending itself (at once, or asking
// each to close first with --gentle) and the scan after it.
#pragma once

#include "app/Options.h"
#include "core/Records.h"

#include <cstdint>
#include <vector>

// askFirst: the question says that the processes are asked to close first.
bool ConfirmEnding(std::uint64_t count, bool askFirst = false);

// Ends the listed processes as the options say (--gentle: every one is asked
// to close, all at once; those that cannot be asked are ended at once, the
// others after their time), then scans again. With announce, each request,
// attempt and failure is written as a line.
Ending EndHolders(const std::vector<LockingProcess>& processes, const ScanTarget& target,
                  const RunOptions& options, bool announce);
