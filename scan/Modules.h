// Program files and libraries a process has loaded stay in use.
#pragma once

#include "os/Os.h"
#include "scan/PathRules.h"
#include "scan/Scan.h"

// Adds the loaded modules of the process that match the target. The handle
// must allow reading the process's modules; the caller opens and closes it.
void AddModuleLocks(os::Handle process, const ScanTarget& target, PathSet& lockedPaths);
