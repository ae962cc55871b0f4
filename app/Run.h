// The console front end: arguments, run flow, report, confirmation and
// termination, and the exit code of the whole program.
#pragma once

#include "core/Records.h"

#include <cstdint>
#include <string>
#include <vector>

struct RunOptions {
    bool listOnly = false;
    bool assumeYes = false;
    bool json = false;      // the result as one JSON document (--json)
    std::wstring targetArg; // exactly as typed
    // --wait: end nobody, wait until nothing holds the target. waitArg is the
    // option as typed, empty without it; waitSeconds 0 with no limit given.
    std::wstring waitArg;
    bool waitLimited = false;
    std::uint64_t waitSeconds = 0;
    // --gentle, -g: ask every listed process to close, end those still
    // running after gentleSeconds. gentleArg as typed, empty without it.
    std::wstring gentleArg;
    std::uint64_t gentleSeconds = 10;
};

// The whole run. args holds the program name first. Returns the exit code:
// 0 free, listed or unlocked; 1 usage error, missing target or a failed kill;
// 2 still locked after killing; 3 not confirmed.
int RunLatchsweep(const std::vector<std::wstring>& args);

void PrintUsage();
void PrintProcesses(const std::vector<LockingProcess>& processes);
// To standard error, after a report: how much the scan could not examine, one
// line per count that is not zero, with what to do about it.
void PrintUnexamined(const ScanResult& scan);
// The part of the image path after its last backslash or slash; empty when
// unknown.
std::wstring ImageName(const std::wstring& exePath);
// askFirst: the question says that the processes are asked to close first.
bool ConfirmKill(std::uint64_t count, bool askFirst = false);
// Ends each listed process in turn and returns the pids that could not be
// ended. With announce, each attempt and each failure is written as a line.
std::vector<Pid> EndProcesses(const std::vector<LockingProcess>& processes, bool announce);
// True when at least one termination failed.
bool KillProcesses(const std::vector<LockingProcess>& processes);
// --gentle: asks every listed process to close, all at once; ends at once
// those that cannot be asked, waits up to closeWaitMs for the others to exit
// and ends those still running. With announce, each request, attempt and
// failure is written as a line. The pids that closed by themselves, and those
// that could not be ended, in list order.
struct GentleEnding {
    std::vector<Pid> closed;
    std::vector<Pid> notEnded;
};
GentleEnding CloseThenEnd(const std::vector<LockingProcess>& processes, std::uint32_t closeWaitMs,
                          bool announce);
// How a wait ended: nothing holds the target, the time ran out, or Ctrl+C.
enum class WaitOutcome { Unlocked, TimedOut, Interrupted };
struct WaitResult {
    WaitOutcome outcome = WaitOutcome::TimedOut;
    ScanResult lastScan;        // the last scan made (empty when unlocked)
    std::uint64_t waitedMs = 0; // from the first list to the outcome
};
// --wait after the first scan found holders: scans again from time to time
// until nothing holds the target, the limit has passed or Ctrl+C came. With
// show, the holders are printed again whenever the set of them changes.
WaitResult WaitUntilFree(const ScanResult& first, const ScanTarget& target,
                         const RunOptions& options, std::uint64_t firstScanCostMs, bool show);
// Confirmation, termination (gentle when the options say so) and the second
// scan; returns the exit code.
int ConfirmAndKill(const std::vector<LockingProcess>& processes, const ScanTarget& target,
                   const RunOptions& options);
