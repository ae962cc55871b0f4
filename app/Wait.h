// --wait: scanning again from time to time until nothing holds the target.
#pragma once

#include "app/Options.h"
#include "core/Records.h"
#include "core/System.h"

#include <cstdint>

// A scan, and the processor time it took.
ScanResult TimedScan(const ScanTarget& target, std::uint64_t& costMs);

// From here until it leaves scope, Ctrl+C ends the wait instead of the
// program, and a close of the target is watched where the system can.
struct WaitScope {
    explicit WaitScope(const ScanTarget& target) { sys::BeginWait(target); }
    WaitScope(const WaitScope&) = delete;
    WaitScope& operator=(const WaitScope&) = delete;
    ~WaitScope() { sys::EndWait(); }
};

// Inside a WaitScope, after the first scan found holders: scans again from time to time until
// nothing holds the target, the limit has passed or Ctrl+C came. With show,
// the holders are printed again whenever the set of them changes.
WaitResult WaitUntilFree(const ScanResult& first, const ScanTarget& target,
                         const RunOptions& options, std::uint64_t firstScanCostMs, bool show);
