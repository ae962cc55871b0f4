// --wait: looking again from time to time until nothing holds the target.
#pragma once

#include "app/Options.h"
#include "core/Records.h"
#include "core/System.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// A scan, and the processor time it took.
ScanResult TimedScan(const ScanTarget& target, std::uint64_t& costMs);

// The same look at the listed processes alone (sys::RescanProcesses).
ScanResult TimedRescan(const ScanTarget& target, const std::vector<LockingProcess>& listed,
                       std::uint64_t& costMs);

// From here until it leaves scope, Ctrl+C ends the wait instead of the
// program, and a close of the target is watched where the system can.
struct WaitScope {
    explicit WaitScope(const ScanTarget& target) { sys::BeginWait(target); }
    WaitScope(const WaitScope&) = delete;
    WaitScope& operator=(const WaitScope&) = delete;
    ~WaitScope() { sys::EndWait(); }
};

// What a look at `processes` processes is foreseen to cost, from a scan that
// cost costMs and read processesRead processes one by one (in proportion,
// rounded up); where a look costs what any scan does (processesRead 0), costMs.
std::uint64_t ForeseenLookMs(std::uint64_t costMs, std::uint64_t processesRead,
                             std::size_t processes);

// Inside a WaitScope, after the first scan found holders: looks again often
// at those that still hold the target, and scans in full once they all let go
// or at a slow pace, until nothing holds the target, the limit has passed,
// Ctrl+C came or a scan could not run. With show, the holders are printed
// again whenever the set of them changes.
WaitResult WaitUntilFree(const ScanResult& first, const ScanTarget& target,
                         const RunOptions& options, std::uint64_t firstScanCostMs, bool show);
