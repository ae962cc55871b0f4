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

// Whether a process's cgroup can name a service or a container here. Not
// when every process sits in the root of the hierarchy that would name them:
// this program runs in the kernel's first cgroup namespace, the hierarchy is
// mounted at its usual place from its root, and holds no cgroup below it.
// Where that cannot be told, it can.
bool CgroupsCanName(int proc);

// The identity of the process whose /proc directory is open: its image (the
// exe link), its account (the real uid of its status), its start time and,
// with readCgroup, the service and the container its cgroup names. Each
// file is read once. What cannot be read stays empty; false only when its
// stat cannot be read or it is a kernel thread, which is no process to
// report.
bool ReadIdentity(int processDir, LockingProcess& record, bool readCgroup);

} // namespace lnx
