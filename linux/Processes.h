// Processes as /proc shows them: the listing, a process's stat, and who and
// what it is.
#pragma once

#include "core/Records.h"
#include "linux/Files.h"
#include "linux/ProcText.h"

#include <cstdint>
#include <string>
#include <vector>

namespace lnx {

// Every process id /proc lists, in ascending order; empty when /proc cannot
// be read.
std::vector<Pid> ListProcessIds(int proc);

// Why the /proc open as `proc` cannot be this program's list of processes:
// it belongs to another pid namespace than the program's (its own pid is not
// what /proc/self names there), so that every pid it lists means another
// process here. Empty when it is the program's own.
std::wstring ForeignPidNamespace(int proc);

// What hides the processes of other accounts from this program in the /proc
// open as `proc` ("/proc is mounted with hidepid=2"): its mount options,
// unless the caller is root or of the group that the gid= option exempts.
// Empty when nothing hides them.
std::wstring HiddenProcesses(int proc);

// The stat of the process (or thread) whose /proc directory is open.
// `buffer` is scratch space; the record's command views into it.
bool ReadStat(int processDir, std::string& buffer, StatRecord& stat);

// The account name of a uid, looked up once per uid for the life of the
// program; false when the system knows no name for it.
bool AccountName(std::uint32_t uid, std::string& name);

// The identity of the process whose /proc directory is open: its image (the
// exe link), its account (the real uid of its status) and its start time.
// What cannot be read stays empty; false only when its stat cannot be read or
// it is a kernel thread, which is no process to report.
bool ReadIdentity(int processDir, LockingProcess& record);

} // namespace lnx
