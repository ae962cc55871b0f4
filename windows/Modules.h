// Program files and libraries a process has loaded, and files it has mapped
// into memory, stay in use without any handle to them. Each is judged by its
// mapping: the name the system gives now for the mapped file, never the name
// a module was loaded by (a program renamed while it runs is the old file).
#pragma once

#include "core/PathRules.h"
#include "core/Records.h"
#include "windows/FileNames.h"
#include "windows/Guard.h"
#include "windows/WinApi.h"

namespace winsys {

// Adds the images and views of the process that hold the target, each
// compared in its final form and shown by the name the mapping gives. One
// walk of the address space names them all; only when the address space
// cannot be walked, and the handle may read the process's memory
// (readsMemory), are its loaded modules listed and the mapping at each
// named instead. The handle must allow querying the process; the caller
// opens and closes it. The cache and the guard live for one scan.
void AddModuleLocks(win::Handle process, bool readsMemory, const ScanTarget& target,
                    NameCache& names, StallGuard& guard, PathSet& lockedPaths);

} // namespace winsys
