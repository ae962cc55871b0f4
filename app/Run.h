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
    std::wstring targetArg; // exactly as typed
};

// The whole run. args holds the program name first. Returns the exit code:
// 0 free, listed or unlocked; 1 usage error, missing target or a failed kill;
// 2 still locked after killing; 3 not confirmed.
int RunLatchsweep(const std::vector<std::wstring>& args);

void PrintUsage();
void PrintProcesses(const std::vector<LockingProcess>& processes);
bool ConfirmKill(std::uint64_t count);
// True when at least one termination failed.
bool KillProcesses(const std::vector<LockingProcess>& processes);
// Confirmation, termination and the second scan; returns the exit code.
int ConfirmAndKill(const std::vector<LockingProcess>& processes, const ScanTarget& target,
                   bool assumeYes);
