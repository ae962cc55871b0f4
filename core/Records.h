// The records the run and the systems share: the target of a run, and the
// processes that hold it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

using Pid = std::uint32_t;

// How a process holds a path, as far as its system tells.
enum class HoldKind {
    Open,   // an open handle or descriptor
    Cwd,    // its current directory
    Root,   // its root directory
    Mapped, // an image, a library or a file mapped into memory
    Ring,   // a file registered with an io_uring instance the process owns (Linux)
};

// A lock that a process holds on one of its paths, where the system tells
// which of its descriptors holds it (Linux: /proc/PID/fdinfo).
enum class LockKind {
    Flock, // flock(2): held by the open file, shared across fork and dup
    Posix, // fcntl(F_SETLK) or lockf: held by the process
    Ofd,   // fcntl(F_OFD_SETLK): held by the open file description
};
struct HeldLock {
    std::wstring path; // one of the paths it holds, as text
    LockKind kind = LockKind::Posix;
    bool write = false;      // a write (exclusive) lock; else a read (shared) one
    std::uint64_t start = 0; // first byte
    bool toEnd = true;       // up to the end of the file, however long it grows
    std::uint64_t end = 0;   // last byte, when not toEnd
};

// What a target is besides a file or a folder, where the system tells.
enum class NodeKind {
    Other,       // a regular file or a folder, or a system that does not tell
    CharDevice,  // a character device node
    BlockDevice, // a block device node
    Socket,      // a socket file
};

// Paths as the system's own bytes, one after another in one block: how a
// scan that reads bytes (Linux) keeps what it finds, in a quarter of the
// memory of wide text and one block to free, ready for a report in those
// bytes. ends[i] is where the i-th path ends.
struct NativePaths {
    std::string bytes;
    std::vector<std::uint32_t> ends;
};

// One process that holds the target.
struct LockingProcess {
    Pid pid = 0;
    std::wstring exePath;                  // empty when it cannot be read
    std::wstring user;                     // empty when it cannot be read
    std::vector<std::wstring> lockedPaths; // distinct matching paths, first-seen order
    std::vector<HoldKind> lockedHow{};     // how each of lockedPaths is held, same order
    // The services the process runs as (Linux: its systemd unit; Windows: the
    // services it hosts), where the system tells; empty for other processes.
    std::vector<std::wstring> services{};
    // The container the process runs in, as its runtime names it (Linux: the
    // id in its cgroup path); empty outside a container.
    std::wstring container{};
    // The locks it holds on its lockedPaths, in the order they were found.
    std::vector<HeldLock> locks{};
    // When this instance started: a later process that reuses the pid is
    // told apart by it and never ended in this one's place. 0 when unknown.
    std::uint64_t creationTime = 0;
    // The distinct matching paths as the system's bytes, where the scan
    // keeps them so (Linux): lockedPaths is then empty, and lockedHow
    // follows these. LockedPathCount and WidenLockedPaths (core/PathRules.h)
    // serve either form.
    NativePaths nativePaths{};
};

// What holds the target where no process does: the kernel itself, for
// something set up on it or inside it. Nothing of this is ended: it is let
// go by the commands in release.
enum class SystemHoldKind {
    Swap,          // a swap file or partition
    LoopDevice,    // the backing file of a loop device
    MountPoint,    // a filesystem mounted inside the folder
    OverlayLayer,  // a lower, upper or work folder of a mounted overlay
    Interpreter,   // an interpreter the kernel keeps open for binfmt_misc
    SystemProcess, // the system process itself (Windows: pid 4)
};
struct SystemHolder {
    SystemHoldKind kind = SystemHoldKind::Swap;
    std::wstring path; // what it holds: the target, or a path inside it
    // What holds it, where that is not the path itself: the loop device, the
    // overlay's mount point, the name of the binfmt_misc entry.
    std::wstring holder{};
    std::wstring layer{}; // an overlay's layer: "lower", "upper" or "work"
    // The path is a file inside the overlay's layer, not the layer's folder.
    bool inLayer = false;
    // Where a loop device (or a partition of it) is mounted.
    std::vector<std::wstring> mountedAt{};
    // The commands that let it go, in order, each as a shell reads it; empty
    // when there is none to give.
    std::vector<std::wstring> release{};
};

// Whether two records are of one process instance: the same pid, started at
// the same time.
inline bool SameInstance(const LockingProcess& a, const LockingProcess& b) {
    return a.pid == b.pid && a.creationTime == b.creationTime;
}

// The resolved target of one run.
struct ScanTarget {
    std::wstring path; // absolute; a folder's path ends with the separator
    bool isDirectory = false;
    // Filled by a system that identifies files by number, where two names
    // (hard links, bind mounts, another mount namespace) can reach one file:
    // the target's device and inode number as it was resolved (on Windows the
    // volume serial number and file index, for a file with more than one
    // name), and whether a folder target is the root of a mounted filesystem,
    // which everything open on that filesystem keeps busy (Linux).
    bool identified = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool isMountRoot = false;
    // What kind of node the target is, where the system has device nodes and
    // socket files (Linux); for a device node, the device it stands for, so
    // that every node of that device finds the same holders.
    NodeKind node = NodeKind::Other;
    std::uint64_t deviceNumber = 0;
    // The mount the target was opened through, where the system tells (Linux:
    // its mount id), and, where path does not lead to the target from here
    // (a file of another mount namespace, one on a detached filesystem), the
    // text the system reads back for it through that mount: the target is
    // then matched by its identity and that mount alone.
    std::uint64_t mountId = 0;
    std::wstring mountedAs{};
};

// What one scan found, and how much of the system it could not look at.
struct ScanResult {
    std::vector<LockingProcess> processes; // sorted by pid
    // Processes the scan could not examine: for the caller's rights, but for
    // those of them counted below for another reason (Linux): a filesystem
    // that did not answer in time cut their examination off, or they hold
    // a path too long for the system to give back.
    std::uint64_t notExamined = 0;
    std::uint64_t notExaminedTimedOut = 0;
    std::uint64_t notExaminedLongPaths = 0;
    // Handles passed over because their queries did not answer in time, where
    // the system's queries can block and the scan bounds them in time
    // (Windows); 0 elsewhere.
    std::uint64_t unreadHandles = 0;
    // Lookups that did not answer in time (Windows: an image path, an
    // account, the final form of a mapped file's name): the fields they fill
    // are left empty, and a mapped file whose name could not be brought to
    // its final form is compared by the name alone.
    std::uint64_t unreadLookups = 0;
    // Not empty when the scan could not run at all (the system's table of
    // holders could not be read): what could not be read, and why. Its
    // processes then say nothing about who holds the target.
    std::wstring failure{};
    // The target is still held by something the scan could not see (another
    // account's process), as far as the system can tell that without seeing it.
    bool heldUnseen = false;
    // Not empty when the system hides the processes of other accounts from
    // the caller, so that the scan could not even count them (none of them
    // was examined): what hides them, as the advice names it ("/proc is
    // mounted with hidepid=2").
    std::wstring processesHiddenBy{};
    // What else holds the target, where no process does: the system itself,
    // never ended; in the order found.
    std::vector<SystemHolder> systemHolders{};
    // The processes the scan read one by one, where a look at some of them
    // costs in proportion to how many (Linux); 0 where any look costs about
    // what a full scan does (Windows: the handle snapshot of the system).
    std::uint64_t processesRead = 0;
};

// The pids of the processes, sorted, each once.
inline std::vector<Pid> SortedPids(const std::vector<LockingProcess>& processes) {
    std::vector<Pid> pids;
    pids.reserve(processes.size());
    for (const LockingProcess& process : processes)
        pids.push_back(process.pid);
    std::sort(pids.begin(), pids.end());
    pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
    return pids;
}

// The system's own process holds what the kernel and its drivers have open:
// its record, if any, leaves the processes (nothing may end it) and becomes
// one system holder per path it holds.
inline void SetAsideSystemProcess(ScanResult& scan, Pid systemPid) {
    for (auto process = scan.processes.begin(); process != scan.processes.end(); ++process) {
        if (process->pid != systemPid) continue;
        for (std::wstring& path : process->lockedPaths) {
            SystemHolder holder;
            holder.kind = SystemHoldKind::SystemProcess;
            holder.path = std::move(path);
            scan.systemHolders.push_back(std::move(holder));
        }
        scan.processes.erase(process);
        return;
    }
}

// Keeps, of the processes found, those that are the listed instances.
inline void KeepListedInstances(ScanResult& scan, const std::vector<LockingProcess>& listed) {
    std::vector<LockingProcess> kept;
    for (LockingProcess& found : scan.processes)
        for (const LockingProcess& one : listed)
            if (SameInstance(found, one)) {
                kept.push_back(std::move(found));
                break;
            }
    scan.processes = std::move(kept);
}
