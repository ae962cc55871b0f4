// --wait: scanning again from time to time until nothing holds the target.
#pragma once

#include "app/Options.h"
#include "core/Records.h"

#include <cstdint>

// A scan, and the processor time it took.
ScanResult TimedScan(const ScanTarget& target, std::uint64_t& costMs);

// After the first scan found holders: scans again from time to time until
// nothing holds the target, the limit has passed or Ctrl+C came. With show,
// the holders are printed again whenever the set of them changes.
WaitResult WaitUntilFree(const ScanResult& first, const ScanTarget& target,
                         const RunOptions& options, std::uint64_t firstScanCostMs, bool show);
