#include "windows/Scan.h"

#include "core/PathRules.h"
#include "core/System.h"
#include "windows/Identity.h"
#include "windows/Modules.h"
#include "windows/OutOfMemory.h"
#include "windows/Paths.h"
#include "windows/Services.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace winsys {

namespace {

// SYSTEM_HANDLE_INFORMATION_EX on 64-bit Windows, little-endian: a count, a
// reserved word, then one 40-byte SYSTEM_HANDLE_TABLE_ENTRY_INFO_EX per handle.
constexpr std::size_t kEntriesOffset = 16;
constexpr std::size_t kEntrySize = 40;
constexpr std::size_t kProcessIdOffset = 8;
constexpr std::size_t kHandleValueOffset = 16;
constexpr std::size_t kObjectTypeIndexOffset = 30;

constexpr std::size_t kFirstSnapshotBytes = 0x2000000;  // 32 MiB
constexpr std::uint64_t kSnapshotSlackBytes = 0x100000; // 1 MiB
constexpr std::uint64_t kMaxSnapshotBytes = 0x40000000; // 1 GiB

constexpr std::uint32_t kScanAccess = win::kProcessQueryLimitedInformation | win::kProcessDupHandle;
// The pass over every process: one found through a handle is opened to read
// its memory too, in case its address space cannot be walked and its module
// list is read instead; any other only with the right that the walk of its
// address space needs, never to read its memory.
constexpr std::uint32_t kModuleAccess = win::kProcessQueryInformation | win::kProcessVmRead;
constexpr std::uint32_t kRegionAccess = win::kProcessQueryInformation;
constexpr std::size_t kMaxWorkers = 32;
constexpr std::size_t kExpectedProcesses = 512;

// How long the type and name queries of one handle may take before the handle
// is passed over.
constexpr std::chrono::milliseconds kHandleQueryLimit(250);
// How often the watching thread looks at the time of the current query.
constexpr std::chrono::milliseconds kWatchInterval(20);

// The snapshot is little-endian, as every host this program runs on: a field
// is one unaligned 8-byte read, the cheapest step of the walk's tightest loop.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the snapshot is read as little-endian");
std::uint64_t ReadU64(const std::uint8_t* bytes) {
    std::uint64_t value = 0;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

std::uint16_t ReadU16(const std::uint8_t* bytes) {
    return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}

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

// What the lookups of one scan have learned, shared by its threads.
struct Lookups {
    LookupGuard guard;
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

// One walk over the snapshot's entries. Where handle queries can block for
// good, the walk runs on a worker thread while the calling thread watches the
// time each query takes: a worker stuck in a query is left behind (it closes
// its copy and ends if the query ever returns) and a fresh worker goes on with
// the next entry, so the results and their order are those of one straight
// walk. Everything here is shared with the workers and outlives a stuck one.
struct Walk {
    SnapshotBuffer bytes;
    std::uint64_t count = 0;
    ScanTarget target;
    win::Handle self = 0;
    win::Pid selfPid = 0;
    // The object type index of File objects in this snapshot; 0 when it is
    // not known, and then every entry is copied.
    std::uint16_t fileType = 0;

    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t next = 0; // the next entry to examine
    bool finished = false;
    ProcessHandleCache cache;
    std::unordered_map<win::Pid, FoundProcess> table;
    // What the walk could not look at: processes the caller may not open, and
    // handles whose queries overran the limit.
    std::unordered_set<win::Pid> denied;
    std::uint64_t unreadHandles = 0;
    Lookups lookups;
};

struct Walker {
    std::atomic<std::int64_t> queryStartedNs{-1}; // -1 while not in a query
    bool abandoned = false;                       // guarded by Walk::mutex
};

std::int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void RunWalker(const std::shared_ptr<Walk>& walkOwner, const std::shared_ptr<Walker>& walkerOwner) {
    Walk& walk = *walkOwner;
    Walker& walker = *walkerOwner;
    const std::uint8_t* const entries = walk.bytes.bytes.get() + kEntriesOffset;
    std::unique_lock<std::mutex> lock(walk.mutex);
    for (;;) {
        if (walker.abandoned) return;
        // Entries of process id 0 (and the zero-filled room after the
        // system's entries reads as such) and the scan's own are passed over
        // in one sweep.
        const std::uint8_t* entry = nullptr;
        win::Pid pid = 0;
        std::uint64_t next = walk.next;
        while (next < walk.count) {
            entry = entries + next++ * kEntrySize;
            pid = static_cast<win::Pid>(ReadU64(entry + kProcessIdOffset));
            if (pid != 0 && pid != walk.selfPid) break;
            pid = 0;
        }
        walk.next = next;
        if (pid == 0) {
            walk.finished = true;
            walk.changed.notify_all();
            return;
        }
        // Most handles are events, keys, threads and the like: copying and
        // typing each of them is most of a scan's cost.
        if (walk.fileType != 0 && ReadU16(entry + kObjectTypeIndexOffset) != walk.fileType)
            continue;
        const win::Handle process = walk.cache.Get(pid, walk.denied);
        if (process == 0) continue;
        win::Handle copyValue = 0;
        if (!win::DuplicateHandle(process,
                                  static_cast<win::Handle>(ReadU64(entry + kHandleValueOffset)),
                                  walk.self, &copyValue, 0, false, win::kDuplicateSameAccess))
            continue;
        win::ScopedHandle copy(copyValue);

        lock.unlock();
        walker.queryStartedNs = NowNs();
        const std::wstring path = HeldPathOf(copy.value, walk.target);
        walker.queryStartedNs = -1;
        lock.lock();
        if (walker.abandoned) return;
        if (path.empty()) continue;

        auto found = walk.table.find(pid);
        if (found == walk.table.end())
            found =
                walk.table
                    .emplace(pid, FoundProcess{NewRecord(pid, process, walk.lookups), PathSet()})
                    .first;
        AddUniquePath(found->second.paths, path);
    }
}

// Runs the walk to its end on workers, replacing any that overruns the limit.
void WatchWalkers(const std::shared_ptr<Walk>& walk) {
    auto walker = std::make_shared<Walker>();
    std::thread worker(RunWalker, walk, walker);
    std::unique_lock<std::mutex> lock(walk->mutex);
    while (!walk->finished) {
        walk->changed.wait_for(lock, kWatchInterval);
        const std::int64_t started = walker->queryStartedNs;
        if (walk->finished || started < 0 ||
            NowNs() - started < std::chrono::nanoseconds(kHandleQueryLimit).count())
            continue;
        walker->abandoned = true;
        ++walk->unreadHandles;
        worker.detach();
        walker = std::make_shared<Walker>();
        worker = std::thread(RunWalker, walk, walker);
    }
    lock.unlock();
    worker.join();
}

} // namespace

void FreePages::operator()(std::uint8_t* bytes) const {
    win::VirtualFree(bytes, 0, win::kMemRelease);
}

namespace {

SnapshotBuffer ZeroedBuffer(std::size_t size) {
    SnapshotBuffer buffer;
    buffer.bytes.reset(static_cast<std::uint8_t*>(
        win::VirtualAlloc(nullptr, size, win::kMemCommit | win::kMemReserve, win::kPageReadWrite)));
    if (!buffer.bytes)
        EndForLackOfMemory(L"Out of memory: no room for the system's handle snapshot.");
    buffer.size = size;
    return buffer;
}

} // namespace

std::optional<SnapshotBuffer> QueryHandleSnapshot() {
    SnapshotBuffer buffer = ZeroedBuffer(kFirstSnapshotBytes);
    for (;;) {
        std::uint32_t returned = 0;
        const win::Status status =
            win::NtQuerySystemInformation(win::kSystemExtendedHandleInformation, buffer.bytes.get(),
                                          static_cast<std::uint32_t>(buffer.size), &returned);
        if (status == win::kStatusSuccess) return buffer;
        if (status != win::kStatusInfoLengthMismatch) return std::nullopt;
        const std::uint64_t size = returned != 0 ? returned + kSnapshotSlackBytes
                                                 : static_cast<std::uint64_t>(buffer.size) * 2;
        if (size > kMaxSnapshotBytes) return std::nullopt;
        // The query is made again from scratch: a new zeroed buffer of exactly that size.
        buffer = SnapshotBuffer();
        buffer = ZeroedBuffer(static_cast<std::size_t>(size));
    }
}

namespace {

// Type indexes differ between Windows versions: the index of File objects is
// read from the entry of a file handle the scan itself held while the
// snapshot was taken. 0 when that entry is not there.
std::uint16_t FileTypeIndex(const Walk& walk, win::Handle ownFile) {
    if (ownFile == 0) return 0;
    for (std::uint64_t i = 0; i < walk.count; ++i) {
        const std::uint8_t* entry = walk.bytes.bytes.get() + kEntriesOffset + i * kEntrySize;
        if (static_cast<win::Pid>(ReadU64(entry + kProcessIdOffset)) == walk.selfPid &&
            ReadU64(entry + kHandleValueOffset) == ownFile)
            return ReadU16(entry + kObjectTypeIndexOffset);
    }
    return 0;
}

// The pass over every process after the walk: each examined by one worker,
// the outcomes kept in the order of pids.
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
        AddModuleLocks(process.value, true, pass.target, pass.lookups.names, pass.lookups.guard,
                       found->paths);
        return;
    }
    AddModuleLocks(process.value, false, pass.target, pass.lookups.names, pass.lookups.guard,
                   outcome.paths);
    if (!outcome.paths.ordered.empty())
        outcome.record = NewRecord(pid, process.value, pass.lookups);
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

// The scan of the processes of the given pids (sorted), or of every process.
// The snapshot holds every process's handles; only theirs are kept.
ScanResult ScanProcesses(const ScanTarget& target, const std::vector<win::Pid>* only) {
    // The target exists, or did when the run began: the scan's own file
    // handle, present in the snapshot.
    win::ScopedHandle ownFile(OpenForQueries(target.path));
    std::optional<SnapshotBuffer> snapshot = QueryHandleSnapshot();
    if (!snapshot) {
        ScanResult failed;
        failed.failure = L"the system's table of open handles could not be read";
        return failed;
    }

    auto walk = std::make_shared<Walk>();
    walk->bytes = std::move(*snapshot);
    // Walk only the whole entries the buffer holds, whatever the count says.
    const std::size_t size = walk->bytes.size;
    const std::uint64_t fit = size >= kEntriesOffset ? (size - kEntriesOffset) / kEntrySize : 0;
    walk->count = std::min(fit > 0 ? ReadU64(walk->bytes.bytes.get()) : 0, fit);
    walk->target = target;
    walk->self = win::GetCurrentProcess();
    // The scan never lists itself: a run started inside the target folder
    // must not end its own process.
    walk->selfPid = win::GetCurrentProcessId();
    walk->fileType = FileTypeIndex(*walk, ownFile.value);
    ownFile.Reset();
    WatchWalkers(walk);

    // From here on no live worker touches the walk.
    std::unique_lock<std::mutex> lock(walk->mutex);
    walk->cache.CloseAll();
    walk->bytes = SnapshotBuffer();
    std::unordered_map<win::Pid, FoundProcess> table = std::move(walk->table);
    std::unordered_set<win::Pid> denied = std::move(walk->denied);
    ScanResult result;
    result.unreadHandles = walk->unreadHandles;
    result.handlesTimed = true;
    const win::Pid selfPid = walk->selfPid;
    lock.unlock();

    // A program keeps its executable and libraries, and the files it maps,
    // in use without holding a handle to them: every process that can be
    // opened for it has its address space examined, once, whether or not a
    // handle of it matched, on worker threads. Most load the same libraries:
    // each name is learned once.
    const auto wanted = [only](win::Pid pid) {
        return !only || std::binary_search(only->begin(), only->end(), pid);
    };
    for (auto entry = table.begin(); entry != table.end();)
        entry = wanted(entry->first) ? std::next(entry) : table.erase(entry);
    for (auto pid = denied.begin(); pid != denied.end();)
        pid = wanted(*pid) ? std::next(pid) : denied.erase(pid);
    std::vector<win::Pid> pids = only ? *only : ListProcesses();
    for (const auto& entry : table)
        pids.push_back(entry.first);
    std::sort(pids.begin(), pids.end());
    pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
    pids.erase(std::remove_if(pids.begin(), pids.end(),
                              [selfPid](win::Pid pid) { return pid == 0 || pid == selfPid; }),
               pids.end());
    ProcessPass pass{target, walk->lookups, pids, {}, {}, {}};
    pass.found.resize(pids.size(), nullptr);
    for (std::size_t i = 0; i < pids.size(); ++i) {
        const auto found = table.find(pids[i]);
        if (found != table.end()) pass.found[i] = &found->second;
    }
    pass.outcomes.resize(pids.size());
    RunPass(pass);
    for (std::size_t i = 0; i < pids.size(); ++i) {
        PassOutcome& outcome = pass.outcomes[i];
        if (outcome.denied) denied.insert(pids[i]);
        if (outcome.record)
            table.emplace(pids[i],
                          FoundProcess{std::move(*outcome.record), std::move(outcome.paths)});
    }
    result.unreadLookups = Overruns(walk->lookups.guard);

    result.notExamined = denied.size();
    std::vector<LockingProcess>& processes = result.processes;
    processes.reserve(table.size());
    for (auto& entry : table) {
        MovePathsInto(entry.second.paths, entry.second.record);
        processes.push_back(std::move(entry.second.record));
    }
    winsys::AddServices(processes);
    std::sort(processes.begin(), processes.end(),
              [](const LockingProcess& a, const LockingProcess& b) {
                  if (a.pid != b.pid) return a.pid < b.pid;
                  // Compared unit by unit as unsigned 16-bit values, a proper prefix first.
                  return std::lexicographical_compare(
                      a.exePath.begin(), a.exePath.end(), b.exePath.begin(), b.exePath.end(),
                      [](wchar_t x, wchar_t y) {
                          return static_cast<std::uint32_t>(x) < static_cast<std::uint32_t>(y);
                      });
              });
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
