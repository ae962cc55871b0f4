// The Windows lock scan (sys::FindLockingProcesses, sys::RescanProcesses): the
// walk of the handle snapshot, then the pass over every process's images and
// mapped views, merged into one record per process.
#include "core/PathRules.h"
#include "core/System.h"
#include "windows/Identity.h"
#include "windows/Modules.h"
#include "windows/Paths.h"
#include "windows/Services.h"
#include "windows/Snapshot.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace winsys {

namespace {

constexpr std::uint32_t kScanAccess = win::kProcessQueryLimitedInformation | win::kProcessDupHandle;
// The pass over every process: one found through a handle is opened to read
// its memory too, in case its address space cannot be walked and its module
// list is read instead; any other only with the right that the walk of its
// address space needs, never to read its memory.
constexpr std::uint32_t kModuleAccess = win::kProcessQueryInformation | win::kProcessVmRead;
constexpr std::uint32_t kRegionAccess = win::kProcessQueryInformation;
constexpr std::size_t kMaxWorkers = 32;
constexpr std::size_t kExpectedProcesses = 512;

// The process handles opened during one walk, closed together when it ends.
struct ProcessHandleCache {
    std::unordered_map<win::Pid, win::Handle> handles;
    ProcessHandleCache() {
        handles.max_load_factor(1.0f);
        handles.reserve(kExpectedProcesses);
    }
    ProcessHandleCache(const ProcessHandleCache&) = delete;
    ProcessHandleCache& operator=(const ProcessHandleCache&) = delete;
    ~ProcessHandleCache() { CloseAll(); }
    void CloseAll() {
        for (const auto& entry : handles)
            win::CloseHandle(entry.second);
        handles.clear();
    }
    // The cached handle of the process, or a new one; 0 when it cannot be
    // opened, in which case nothing is cached and the next entry tries again.
    win::Handle Get(win::Pid pid, std::unordered_set<win::Pid>& denied) {
        const auto found = handles.find(pid);
        if (found != handles.end()) return found->second;
        const win::Handle process = win::OpenProcess(kScanAccess, false, pid);
        if (process != 0)
            handles.emplace(pid, process);
        else if (win::GetLastError() == win::kErrorAccessDenied)
            denied.insert(pid);
        return process;
    }
};

// The full path of the disk file or folder behind a handle copy when it holds
// the target, by its path or as another name of the target file; else empty.
std::wstring HeldPathOf(win::Handle copy, const ScanTarget& target) {
    if (win::GetFileType(copy) != win::kFileTypeDisk) return std::wstring();
    const std::wstring path = GetFinalFullPath(copy);
    if (path.empty() || PathMatchesTarget(path, target) || IsLinkOfTarget(copy, target))
        return path;
    return std::wstring();
}

struct FoundProcess {
    LockingProcess record;
    PathSet paths;
};
using FoundTable = std::unordered_map<win::Pid, FoundProcess>;

// What the lookups of one scan have learned, shared by its threads.
struct Lookups {
    StallGuard guard;
    NameCache names;
    AccountCache accounts;
};

LockingProcess NewRecord(win::Pid pid, win::Handle process, Lookups& lookups) {
    LockingProcess record;
    record.pid = pid;
    record.exePath = GetProcessImagePath(process, lookups.guard);
    record.user = GetProcessUser(process, lookups.accounts, lookups.guard);
    std::uint64_t exitTime = 0, kernelTime = 0, userTime = 0;
    if (!win::GetProcessTimes(process, &record.creationTime, &exitTime, &kernelTime, &userTime))
        record.creationTime = 0;
    return record;
}

// Every running process id, as far as the system lists them.
std::vector<win::Pid> ListProcesses() {
    std::vector<win::Pid> pids(1024);
    for (;;) {
        const auto bytes = static_cast<std::uint32_t>(pids.size() * sizeof(win::Pid));
        std::uint32_t returned = 0;
        if (!win::K32EnumProcesses(pids.data(), bytes, &returned)) return {};
        if (returned < bytes) {
            pids.resize(returned / sizeof(win::Pid));
            return pids;
        }
        pids.resize(pids.size() * 2);
    }
}

// ---- The walk of the snapshot ----

// One walk over the snapshot's entries, run as a job of a stall guard of its
// own: a job stuck in the queries of a handle is left behind (it closes its
// copy and ends if the queries ever return), and a fresh job goes on with the
// next entry, so the results and their order are those of one straight walk.
// Everything here outlives a job left behind; one job at a time touches it.
struct Walk {
    HandleSnapshot snapshot;
    ScanTarget target;
    win::Handle self = 0;
    win::Pid selfPid = 0;
    // The object type index of File objects in this snapshot; 0 when it is
    // not known, and then every entry is copied.
    std::uint16_t fileType = 0;
    Lookups* lookups = nullptr; // never touched by a job left behind

    std::uint64_t next = 0; // the next entry to examine
    ProcessHandleCache cache;
    FoundTable table;
    // Processes the caller may not open.
    std::unordered_set<win::Pid> denied;
};

void WalkEntries(Walk& walk, GuardedJob& job) {
    for (;;) {
        // Entries of process id 0 (and the zero-filled room after the
        // system's entries reads as such) and the scan's own are passed over
        // in one sweep.
        const std::uint8_t* entry = nullptr;
        win::Pid pid = 0;
        std::uint64_t next = walk.next;
        while (next < walk.snapshot.count) {
            entry = EntryAt(walk.snapshot, next++);
            pid = EntryPid(entry);
            if (pid != 0 && pid != walk.selfPid) break;
            pid = 0;
        }
        walk.next = next;
        if (pid == 0) return;
        // Most handles are events, keys, threads and the like: copying and
        // typing each of them is most of a scan's cost.
        if (walk.fileType != 0 && EntryTypeIndex(entry) != walk.fileType) continue;
        const win::Handle process = walk.cache.Get(pid, walk.denied);
        if (process == 0) continue;
        win::Handle copyValue = 0;
        if (!win::DuplicateHandle(process, static_cast<win::Handle>(EntryHandle(entry)), walk.self,
                                  &copyValue, 0, false, win::kDuplicateSameAccess))
            continue;
        win::ScopedHandle copy(copyValue);

        BeginCall(job);
        const std::wstring path = HeldPathOf(copy.Get(), walk.target);
        if (!EndCall(job)) return;
        if (path.empty()) continue;

        auto found = walk.table.find(pid);
        if (found == walk.table.end())
            found =
                walk.table
                    .emplace(pid, FoundProcess{NewRecord(pid, process, *walk.lookups), PathSet()})
                    .first;
        AddUniquePath(found->second.paths, path);
    }
}

// What the walk found: the processes holding the target through a handle,
// those the caller may not open, and the handles it could not read in time.
struct WalkOutcome {
    FoundTable table;
    std::unordered_set<win::Pid> denied;
    std::uint64_t unreadHandles = 0;
};

WalkOutcome WalkSnapshot(HandleSnapshot snapshot, std::uint16_t fileType, const ScanTarget& target,
                         Lookups& lookups) {
    auto walk = std::make_shared<Walk>();
    walk->snapshot = std::move(snapshot);
    walk->target = target;
    walk->self = win::GetCurrentProcess();
    // The scan never lists itself: a run started inside the target folder
    // must not end its own process.
    walk->selfPid = win::GetCurrentProcessId();
    walk->fileType = fileType;
    walk->lookups = &lookups;
    StallGuard guard;
    for (;;) {
        auto job = std::make_shared<GuardedJob>();
        job->run = [walk](GuardedJob& self) { WalkEntries(*walk, self); };
        if (RunGuardedJob(guard, job)) break;
    }

    // From here on no job touches the walk.
    walk->cache.CloseAll();
    walk->snapshot = HandleSnapshot();
    WalkOutcome outcome;
    outcome.table = std::move(walk->table);
    outcome.denied = std::move(walk->denied);
    outcome.unreadHandles = Overruns(guard);
    return outcome;
}

// Of a rescan's walk, only the processes asked about.
void KeepOnly(WalkOutcome& walk, const std::vector<win::Pid>& only) {
    const auto wanted = [&only](win::Pid pid) {
        return std::binary_search(only.begin(), only.end(), pid);
    };
    for (auto entry = walk.table.begin(); entry != walk.table.end();)
        entry = wanted(entry->first) ? std::next(entry) : walk.table.erase(entry);
    for (auto pid = walk.denied.begin(); pid != walk.denied.end();)
        pid = wanted(*pid) ? std::next(pid) : walk.denied.erase(pid);
}

// ---- The pass over every process ----

// A program keeps its executable and libraries, and the files it maps, in use
// without holding a handle to them: every process that can be opened for it
// has its address space examined, once, whether or not a handle of it
// matched, on worker threads, the outcomes kept in the order of pids. Most
// load the same libraries: each name is learned once.
struct PassOutcome {
    bool denied = false;                  // the caller's rights do not reach it
    std::optional<LockingProcess> record; // a process found by its mappings alone
    PathSet paths;                        // what it holds, for such a process
};
struct ProcessPass {
    const ScanTarget& target;
    Lookups& lookups;
    const std::vector<win::Pid>& pids;
    std::vector<FoundProcess*> found; // through a handle; each touched by its worker alone
    std::vector<PassOutcome> outcomes;
    std::atomic<std::size_t> next{0};
};

// The processes the pass examines, sorted, each once: every listed process
// (or the ones asked about) and every one the walk found, but never the
// scan's own.
std::vector<win::Pid> PassPids(const FoundTable& table, const std::vector<win::Pid>* only) {
    std::vector<win::Pid> pids = only ? *only : ListProcesses();
    for (const auto& entry : table)
        pids.push_back(entry.first);
    std::sort(pids.begin(), pids.end());
    pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
    const win::Pid selfPid = win::GetCurrentProcessId();
    pids.erase(std::remove_if(pids.begin(), pids.end(),
                              [selfPid](win::Pid pid) { return pid == 0 || pid == selfPid; }),
               pids.end());
    return pids;
}

void ExamineProcess(ProcessPass& pass, std::size_t index) {
    const win::Pid pid = pass.pids[index];
    FoundProcess* const found = pass.found[index];
    PassOutcome& outcome = pass.outcomes[index];
    win::ScopedHandle process(win::OpenProcess(found ? kModuleAccess : kRegionAccess, false, pid));
    if (!process) {
        outcome.denied = win::GetLastError() == win::kErrorAccessDenied;
        return;
    }
    if (found) {
        AddModuleLocks(process.Get(), true, pass.target, pass.lookups.names, pass.lookups.guard,
                       found->paths);
        return;
    }
    AddModuleLocks(process.Get(), false, pass.target, pass.lookups.names, pass.lookups.guard,
                   outcome.paths);
    if (!outcome.paths.ordered.empty())
        outcome.record = NewRecord(pid, process.Get(), pass.lookups);
}

void RunPass(ProcessPass& pass) {
    const std::size_t count = pass.pids.size();
    const std::size_t hardware = std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
    const std::size_t threads = std::min({hardware, kMaxWorkers, count});
    const auto work = [&pass, count] {
        for (std::size_t i = pass.next++; i < count; i = pass.next++)
            ExamineProcess(pass, i);
    };
    std::vector<std::thread> workers;
    for (std::size_t i = 1; i < threads; ++i)
        workers.emplace_back(work);
    work();
    for (std::thread& worker : workers)
        worker.join();
}

// Examines the processes, adding what each holds to the walk's findings.
void PassOverProcesses(const std::vector<win::Pid>& pids, const ScanTarget& target,
                       Lookups& lookups, WalkOutcome& walk) {
    ProcessPass pass{target, lookups, pids, {}, {}, {}};
    pass.found.resize(pids.size(), nullptr);
    for (std::size_t i = 0; i < pids.size(); ++i) {
        const auto found = walk.table.find(pids[i]);
        if (found != walk.table.end()) pass.found[i] = &found->second;
    }
    pass.outcomes.resize(pids.size());
    RunPass(pass);
    for (std::size_t i = 0; i < pids.size(); ++i) {
        PassOutcome& outcome = pass.outcomes[i];
        if (outcome.denied) walk.denied.insert(pids[i]);
        if (outcome.record)
            walk.table.emplace(pids[i],
                               FoundProcess{std::move(*outcome.record), std::move(outcome.paths)});
    }
}

// ---- The scan ----

// The records of the processes found, sorted by pid, with the services each hosts.
std::vector<LockingProcess> Records(FoundTable& table) {
    std::vector<LockingProcess> processes;
    processes.reserve(table.size());
    for (auto& entry : table) {
        MovePathsInto(entry.second.paths, entry.second.record);
        processes.push_back(std::move(entry.second.record));
    }
    AddServices(processes);
    std::sort(processes.begin(), processes.end(),
              [](const LockingProcess& a, const LockingProcess& b) { return a.pid < b.pid; });
    return processes;
}

// The scan of the processes of the given pids (sorted), or of every process.
// The snapshot holds every process's handles; only theirs are kept.
ScanResult ScanProcesses(const ScanTarget& target, const std::vector<win::Pid>* only) {
    // The target exists, or did when the run began: the scan's own file
    // handle, present in the snapshot, tells the type index of File objects.
    win::ScopedHandle ownFile(OpenForQueries(target.path));
    std::optional<HandleSnapshot> snapshot = TakeHandleSnapshot();
    if (!snapshot) {
        ScanResult failed;
        failed.failure = L"the system's table of open handles could not be read";
        return failed;
    }
    const std::uint16_t fileType =
        TypeIndexOf(*snapshot, win::GetCurrentProcessId(), ownFile.Get());
    ownFile.Reset();

    Lookups lookups;
    WalkOutcome walk = WalkSnapshot(std::move(*snapshot), fileType, target, lookups);
    if (only) KeepOnly(walk, *only);
    PassOverProcesses(PassPids(walk.table, only), target, lookups, walk);

    ScanResult result;
    result.unreadHandles = walk.unreadHandles;
    result.unreadLookups = Overruns(lookups.guard);
    result.notExamined = walk.denied.size();
    result.processes = Records(walk.table);
    return result;
}

} // namespace

} // namespace winsys

namespace sys {

namespace {

// The System process: what the kernel and drivers hold (the paging file, a
// mounted disk image) shows as its handles. It is never ended.
constexpr Pid kSystemPid = 4;

} // namespace

ScanResult FindLockingProcesses(const ScanTarget& target) {
    ScanResult result = winsys::ScanProcesses(target, nullptr);
    SetAsideSystemProcess(result, kSystemPid);
    return result;
}

ScanResult RescanProcesses(const ScanTarget& target, const std::vector<LockingProcess>& listed) {
    const std::vector<Pid> pids = SortedPids(listed);
    ScanResult result = winsys::ScanProcesses(target, &pids);
    KeepListedInstances(result, listed);
    SetAsideSystemProcess(result, kSystemPid);
    return result;
}

} // namespace sys
