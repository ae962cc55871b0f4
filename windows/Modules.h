// Program files and libraries a process has loaded stay in use.
#pragma once

#include "core/PathRules.h"
#include "core/Records.h"
#include "windows/WinApi.h"

// Adds the loaded modules of the process that match the target. The handle
// must allow reading the process's modules; the caller opens and closes it.
void AddModuleLocks(win::Handle process, const ScanTarget& target, PathSet& lockedPaths);
