// The run of the whole program: the flow from the arguments to the exit code.
#pragma once

#include "app/Options.h"
#include "core/Records.h"

#include <string>
#include <vector>

// args holds the program name first. Returns the exit code (ExitCode).
int RunLatchsweep(const std::vector<std::wstring>& args);

// After the holders were listed: the question (unless --yes), the ending and
// the scan after it, told as text; returns the exit code.
int ConfirmAndEnd(const std::vector<LockingProcess>& processes, const ScanTarget& target,
                  const RunOptions& options);
