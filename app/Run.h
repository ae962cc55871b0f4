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
bool ConfirmKill(std::uint64_t count);
// Ends each listed process in turn and returns the pids that could not be
// ended. With announce, each attempt and each failure is written as a line.
std::vector<Pid> EndProcesses(const std::vector<LockingProcess>& processes, bool announce);
// True when at least one termination failed.
bool KillProcesses(const std::vector<LockingProcess>& processes);
// Confirmation, termination and the second scan; returns the exit code.
int ConfirmAndKill(const std::vector<LockingProcess>& processes, const ScanTarget& target,
                   bool assumeYes);
