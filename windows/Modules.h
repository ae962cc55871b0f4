// Program files and libraries a process has loaded, and files it has mapped
// into memory, stay in use without any handle to them.
#pragma once

#include "core/PathRules.h"
#include "core/Records.h"
#include "windows/FileNames.h"
#include "windows/WinApi.h"

namespace winsys {

// Adds the loaded modules and mapped files of the process that hold the
// target, each compared in its final form and shown by the name the process
// has it under. The handle must allow querying the process and reading its
// memory; the caller opens and closes it. The cache lives for one scan.
void AddModuleLocks(win::Handle process, const ScanTarget& target, NameCache& names,
                    PathSet& lockedPaths);

} // namespace winsys
