#include "app/Wait.h"

#include "app/Ending.h"
#include "app/Report.h"
#include "core/System.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace {

// The wait looks again often at the processes that held the target at the
// last look, each alone, which costs little: every kLookMs, or after
// kPausePerCost times what the last look cost when that is longer. A full
// scan, which may cost much, comes only when they have all let go (to catch
// a newcomer before calling the target free: at once), or at a slow pace to
// see newcomers while they still hold (kFullScanPausePerCost times what the
// last full scan cost, at least kLeastFullScanMs after it). However the
// holders come and go, no scan starts before the wait can afford it: a
// kLengthPerSpent-th of the wait's length so far covers all that it has
// spent on scanning and the scan about to start; only the full scan after a
// release may also draw on the cost of the first scan, so that it comes at
// once. A minute of waiting so takes less than a twenty-fifth of one
// processor, beyond one full scan.
constexpr std::uint64_t kLookMs = 250;
constexpr std::uint64_t kLeastFullScanMs = 2000;
constexpr std::uint64_t kPausePerCost = 25;
constexpr std::uint64_t kFullScanPausePerCost = 50;
constexpr std::uint64_t kLengthPerSpent = 25;
// A look brought early by the system's word that someone closed the target
// (Linux) still comes no sooner than this after the last one, nor than
// kPausePerCost times what the last look cost.
constexpr std::uint64_t kLeastEarlyLookMs = 20;

std::uint64_t Longer(std::uint64_t a, std::uint64_t b) {
    return a > b ? a : b;
}

// The same process instances, in the same order (both lists are sorted by pid).
bool SameProcesses(const std::vector<LockingProcess>& a, const std::vector<LockingProcess>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!SameInstance(a[i], b[i])) return false;
    return true;
}

} // namespace

ScanResult TimedScan(const ScanTarget& target, std::uint64_t& costMs) {
    const std::uint64_t before = sys::ProcessorMs();
    ScanResult scan = sys::FindLockingProcesses(target);
    costMs = sys::ProcessorMs() - before;
    return scan;
}

ScanResult TimedRescan(const ScanTarget& target, const std::vector<LockingProcess>& listed,
                       std::uint64_t& costMs) {
    const std::uint64_t before = sys::ProcessorMs();
    ScanResult scan = sys::RescanProcesses(target, listed);
    costMs = sys::ProcessorMs() - before;
    return scan;
}

WaitResult WaitUntilFree(const ScanResult& first, const ScanTarget& target,
                         const RunOptions& options, std::uint64_t firstScanCostMs, bool show) {
    const std::uint64_t start = sys::SteadyMs();
    const std::uint64_t startProcessor = sys::ProcessorMs();
    const std::uint64_t deadline = options.waitSeconds * 1000; // from start
    WaitResult result{WaitOutcome::TimedOut, first, 0};
    std::uint64_t fullCostMs = firstScanCostMs;
    std::uint64_t lookCostMs = 0;
    std::uint64_t lastFullMs = 0; // when the last full scan ended, from start
    std::uint64_t lastLookMs = 0; // when the last scan of either kind ended
    // Those that held the target at the last look; lastScan keeps the last
    // scan that found it held. released: a look found that they had all let
    // go (a full scan that finds it held by nobody it can see, only by
    // something out of sight, leaves nobody to look at).
    std::vector<LockingProcess> holders = first.processes;
    std::vector<SystemHolder> system = first.systemHolders;
    bool released = false;
    for (;;) {
        const std::uint64_t now = sys::SteadyMs() - start;
        result.waitedMs = now;
        if (options.waitLimited && now >= deadline) return result;
        // Those that held the target at the last look have all let go: a
        // full scan at once decides whether anyone else holds it.
        const std::uint64_t lookAt = lastLookMs + Longer(kLookMs, kPausePerCost * lookCostMs);
        const std::uint64_t fullAt =
            released ? now
                     : lastFullMs + Longer(kLeastFullScanMs, kFullScanPausePerCost * fullCostMs);
        // With nobody left to look at (only what is out of sight holds the
        // target), only full scans can tell, at their own pace.
        bool full = fullAt <= lookAt || holders.empty();
        std::uint64_t at = full ? fullAt : lookAt;
        // The wait affords the scan once it has lasted kLengthPerSpent times
        // what it will then have spent.
        std::uint64_t spent =
            sys::ProcessorMs() - startProcessor + (full ? fullCostMs : lookCostMs);
        if (released) spent = spent > firstScanCostMs ? spent - firstScanCostMs : 0;
        const std::uint64_t affordAt = kLengthPerSpent * spent;
        at = Longer(at, affordAt);
        // The last full scan comes at the end of the time; when no whole
        // pause would fit after the next scan, that one is the last.
        const bool last =
            options.waitLimited && at + Longer(kLookMs, kPausePerCost * lookCostMs) > deadline;
        if (last) {
            at = deadline;
            full = true;
        }
        // A close of the target brings a look early, never a full scan.
        std::uint64_t least = at;
        if (!full)
            least =
                std::min(at, Longer(Longer(now, lastLookMs + Longer(kLeastEarlyLookMs,
                                                                    kPausePerCost * lookCostMs)),
                                    affordAt));
        sys::FlushHeldOutput();
        if (at > now && !sys::PauseWait(ClampMs(least - now), ClampMs(at - now))) {
            result.outcome = WaitOutcome::Interrupted;
            result.waitedMs = sys::SteadyMs() - start;
            return result;
        }
        std::uint64_t costMs = 0;
        ScanResult scan = full ? TimedScan(target, costMs) : TimedRescan(target, holders, costMs);
        DiscountOwnOutput(scan, target);
        lastLookMs = sys::SteadyMs() - start;
        if (!scan.failure.empty()) {
            result.outcome = WaitOutcome::ScanFailed;
            result.waitedMs = lastLookMs;
            result.lastScan = std::move(scan);
            return result;
        }
        if (full) {
            fullCostMs = costMs;
            lastFullMs = lastLookMs;
        } else {
            lookCostMs = costMs;
        }
        // A look sees the processes only: what the system holds is as the
        // last full scan found it.
        if (full)
            system = scan.systemHolders;
        else
            scan.systemHolders = system;
        // Free only when nothing holds it, seen or unseen.
        if (full && !FoundHolders(scan)) {
            scan.heldUnseen = sys::HeldOutOfSight(target);
            if (!StillHeld(scan)) {
                result.outcome = WaitOutcome::Unlocked;
                result.waitedMs = lastLookMs;
                result.lastScan = std::move(scan);
                return result;
            }
        }
        const bool changed = !SameProcesses(scan.processes, holders);
        holders = scan.processes;
        released = !full && holders.empty();
        if (released) continue; // the full scan decides, at once
        if (show && changed && !holders.empty()) PrintProcesses(holders);
        result.lastScan = std::move(scan);
        if (last) {
            result.waitedMs = lastLookMs;
            return result;
        }
    }
}
