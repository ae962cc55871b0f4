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
// last full scan cost, at least kLeastFullScanMs after it), and at the end of
// the time. However the holders come and go, no scan starts before the wait
// can afford it: a kLengthPerSpent-th of the wait's length so far covers all
// that it has spent on scanning and the scan about to start, at its cost
// foreseen (a look's from what the last look cost each process it read, or
// before the first look what the first scan did a process); and a scan
// before the end leaves room for the last one, at the end of the time: a
// full scan where the wait affords one, else a look. Only the full scan
// after a release may also draw on the cost of the first scan, so that it
// comes at once; and the last look is made even when it alone costs more
// than the wait affords, for the outcome rests on it. A minute of waiting so
// takes less than a twenty-fifth of one processor, beyond one full scan
// after a release; where one look costs more than that, the last look alone.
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

std::uint64_t Less(std::uint64_t a, std::uint64_t b) {
    return a > b ? a - b : 0;
}

// The same process instances, in the same order (both lists are sorted by pid).
bool SameProcesses(const std::vector<LockingProcess>& a, const std::vector<LockingProcess>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!SameInstance(a[i], b[i])) return false;
    return true;
}

} // namespace

std::uint64_t ForeseenLookMs(std::uint64_t costMs, std::uint64_t processesRead,
                             std::size_t processes) {
    if (processesRead == 0) return costMs;
    const std::uint64_t share = costMs * processes;
    return share / processesRead + (share % processesRead != 0 ? 1 : 0);
}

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
    // What a look will cost is foreseen from the last scan that read the
    // processes looked at: at first the first scan, over all it read.
    std::uint64_t lookBasisMs = firstScanCostMs;
    std::uint64_t lookBasisProcesses = first.processesRead;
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
        // A look at the end that found the holders gone still has its full scan.
        if (options.waitLimited && now >= deadline && !released) return result;
        const std::uint64_t lookCostMs =
            ForeseenLookMs(lookBasisMs, lookBasisProcesses, holders.size());
        const std::uint64_t lookPauseMs = Longer(kLookMs, kPausePerCost * lookCostMs);
        // Those that held the target at the last look have all let go: a
        // full scan at once decides whether anyone else holds it.
        const std::uint64_t lookAt = lastLookMs + lookPauseMs;
        const std::uint64_t fullAt =
            released ? now
                     : lastFullMs + Longer(kLeastFullScanMs, kFullScanPausePerCost * fullCostMs);
        // With nobody left to look at (only what is out of sight holds the
        // target), only full scans can tell, at their own pace.
        bool full = fullAt <= lookAt || holders.empty();
        std::uint64_t at = full ? fullAt : lookAt;
        // The wait affords a scan once it has lasted kLengthPerSpent times
        // what it will then have spent.
        const std::uint64_t spent = sys::ProcessorMs() - startProcessor;
        const std::uint64_t drawn = released ? firstScanCostMs : 0;
        const std::uint64_t affordAt =
            kLengthPerSpent * Less(spent + (full ? fullCostMs : lookCostMs), drawn);
        at = Longer(at, affordAt);
        // The last scan comes at the end of the time: a full one where the
        // wait affords it, else a look at the holders. The next scan is that
        // one when no whole pause would fit after it, or when it would leave
        // no room for the last one.
        const std::uint64_t next = full ? fullCostMs : lookCostMs;
        const bool fullFits = kLengthPerSpent * Less(spent + fullCostMs, drawn) <= deadline;
        const std::uint64_t lastCostMs = fullFits ? fullCostMs : lookCostMs;
        const bool leavesRoom =
            released || kLengthPerSpent * Less(spent + next + lastCostMs, drawn) <= deadline;
        const bool last = options.waitLimited && (!leavesRoom || at + lookPauseMs > deadline);
        if (last) {
            at = deadline;
            full = full || fullFits;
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
            lookBasisMs = costMs;
            lookBasisProcesses = scan.processesRead;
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
