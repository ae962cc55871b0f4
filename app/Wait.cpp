#include "app/Wait.h"

#include "app/Report.h"
#include "core/System.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace {

// The pause after a scan lasts fifteen times the processor time that scan
// took, and never less than the shortest pause, so that waiting keeps below a
// tenth of one processor with room for what the pause does not answer for
// (the last scan at the end of the time, the output).
constexpr std::uint64_t kPausePerScanCost = 15;
constexpr std::uint64_t kShortestPauseMs = 250;
// A pause cut short where the system tells that the target was closed still
// lasts this long, however little a scan costs.
constexpr std::uint64_t kShortestEarlyPauseMs = 50;

// The same process instances, in the same order (both lists are sorted by pid).
bool SameProcesses(const std::vector<LockingProcess>& a, const std::vector<LockingProcess>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].pid != b[i].pid || a[i].creationTime != b[i].creationTime) return false;
    return true;
}

} // namespace

ScanResult TimedScan(const ScanTarget& target, std::uint64_t& costMs) {
    const std::uint64_t before = sys::ProcessorMs();
    ScanResult scan = sys::FindLockingProcesses(target);
    costMs = sys::ProcessorMs() - before;
    return scan;
}

WaitResult WaitUntilFree(const ScanResult& first, const ScanTarget& target,
                         const RunOptions& options, std::uint64_t firstScanCostMs, bool show) {
    const std::uint64_t start = sys::SteadyMs();
    const std::uint64_t limitMs = options.waitSeconds * 1000;
    WaitResult result{WaitOutcome::TimedOut, first, 0};
    std::uint64_t scanCostMs = firstScanCostMs;
    for (;;) {
        std::uint64_t leastMs = kPausePerScanCost * scanCostMs;
        if (leastMs < kShortestEarlyPauseMs) leastMs = kShortestEarlyPauseMs;
        std::uint64_t pauseMs = leastMs > kShortestPauseMs ? leastMs : kShortestPauseMs;
        result.waitedMs = sys::SteadyMs() - start;
        if (options.waitLimited) {
            if (result.waitedMs >= limitMs) return result;
            // The last scan comes at the end of the time. When a whole pause
            // and a least one no longer fit before it, this pause lasts until
            // then: no pause before a scan is cut below its least length but
            // one that the time given was too short for.
            const std::uint64_t left = limitMs - result.waitedMs;
            if (left < pauseMs + leastMs) pauseMs = left;
            if (leastMs > pauseMs) leastMs = pauseMs;
        }
        sys::FlushHeldOutput();
        if (!sys::PauseWait(ClampMs(leastMs), ClampMs(pauseMs))) {
            result.outcome = WaitOutcome::Interrupted;
            result.waitedMs = sys::SteadyMs() - start;
            return result;
        }
        ScanResult scan = TimedScan(target, scanCostMs);
        if (!scan.failure.empty()) {
            result.outcome = WaitOutcome::ScanFailed;
            result.waitedMs = sys::SteadyMs() - start;
            result.lastScan = std::move(scan);
            return result;
        }
        // Free only when nothing holds it, seen or unseen.
        if (scan.processes.empty()) scan.heldUnseen = sys::HeldOutOfSight(target);
        if (!StillHeld(scan)) {
            result.outcome = WaitOutcome::Unlocked;
            result.waitedMs = sys::SteadyMs() - start;
            result.lastScan = std::move(scan);
            return result;
        }
        if (show && !SameProcesses(scan.processes, result.lastScan.processes))
            PrintProcesses(scan.processes);
        result.lastScan = std::move(scan);
    }
}
