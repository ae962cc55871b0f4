#include "scan/Identity.h"
#include "scan/Modules.h"
#include "scan/PathRules.h"
#include "scan/Scan.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace {

// SYSTEM_HANDLE_INFORMATION_EX on 64-bit Windows, little-endian: a count, a
// reserved word, then one 40-byte SYSTEM_HANDLE_TABLE_ENTRY_INFO_EX per handle.
constexpr std::size_t kEntriesOffset = 16;
constexpr std::size_t kEntrySize = 40;
constexpr std::size_t kProcessIdOffset = 8;
constexpr std::size_t kHandleValueOffset = 16;

constexpr std::size_t kFirstSnapshotBytes = 0x2000000;  // 32 MiB
constexpr std::uint64_t kSnapshotSlackBytes = 0x100000; // 1 MiB
constexpr std::uint64_t kMaxSnapshotBytes = 0x40000000; // 1 GiB

constexpr std::uint32_t kScanAccess = os::kProcessQueryLimitedInformation | os::kProcessDupHandle;
constexpr std::uint32_t kModuleAccess = os::kProcessQueryInformation | os::kProcessVmRead;
constexpr std::size_t kExpectedProcesses = 512;

// How long the type and name queries of one handle may take before the handle
// is passed over.
constexpr std::chrono::milliseconds kHandleQueryLimit(250);

std::uint64_t ReadU64(const std::uint8_t* bytes) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | bytes[i];
    return value;
}

// The process handles opened during one walk, closed together when it ends.
struct ProcessHandleCache {
    std::unordered_map<os::Pid, os::Handle> handles;
    ProcessHandleCache() {
        handles.max_load_factor(1.0f);
        handles.reserve(kExpectedProcesses);
    }
    ProcessHandleCache(const ProcessHandleCache&) = delete;
    ProcessHandleCache& operator=(const ProcessHandleCache&) = delete;
    ~ProcessHandleCache() {
        for (const auto& entry : handles)
            os::CloseHandle(entry.second);
    }
    // The cached handle of the process, or a new one; 0 when it cannot be
    // opened, in which case nothing is cached and the next entry tries again.
    os::Handle Get(os::Pid pid) {
        const auto found = handles.find(pid);
        if (found != handles.end()) return found->second;
        const os::Handle process = os::OpenProcess(kScanAccess, false, pid);
        if (process != 0) handles.emplace(pid, process);
        return process;
    }
};

// The full path of the disk file or folder behind a handle copy, else empty.
std::wstring DiskPathOf(os::Handle copy) {
    if (os::GetFileType(copy) != os::kFileTypeDisk) return std::wstring();
    const std::wstring path = GetFinalPathFromHandle(copy);
    return path.empty() ? path : GetFullPath(path);
}

// Runs DiskPathOf on a thread of its own, so that a query that never returns
// costs one bounded wait instead of the whole scan. A reader that overruns is
// left behind with the copy it was given (it closes the copy and ends if the
// query ever returns), and the next handle gets a fresh reader.
struct ReaderState {
    std::mutex mutex;
    std::condition_variable changed;
    bool hasRequest = false;
    bool hasResult = false;
    bool abandoned = false;
    bool stop = false;
    os::Handle copy = 0;
    std::wstring result;
};

void ReaderLoop(std::shared_ptr<ReaderState> state) {
    std::unique_lock<std::mutex> lock(state->mutex);
    for (;;) {
        state->changed.wait(lock, [&] { return state->hasRequest || state->stop; });
        if (state->stop) return;
        const os::Handle copy = state->copy;
        lock.unlock();
        std::wstring path = DiskPathOf(copy);
        lock.lock();
        if (state->abandoned) {
            os::CloseHandle(copy);
            return;
        }
        state->hasRequest = false;
        state->hasResult = true;
        state->result = std::move(path);
        state->changed.notify_all();
    }
}

struct BoundedReader {
    std::shared_ptr<ReaderState> state;
    std::thread thread;

    BoundedReader() = default;
    BoundedReader(const BoundedReader&) = delete;
    BoundedReader& operator=(const BoundedReader&) = delete;
    ~BoundedReader() { Stop(); }

    void Stop() {
        if (!thread.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->stop = true;
        }
        state->changed.notify_all();
        thread.join();
    }

    // DiskPathOf(copy), or nothing when it overran the limit; the copy then
    // belongs to the reader left behind.
    std::optional<std::wstring> Read(os::Handle copy) {
        if (!thread.joinable()) {
            state = std::make_shared<ReaderState>();
            thread = std::thread(ReaderLoop, state);
        }
        std::unique_lock<std::mutex> lock(state->mutex);
        state->copy = copy;
        state->hasRequest = true;
        state->hasResult = false;
        state->changed.notify_all();
        if (!state->changed.wait_for(lock, kHandleQueryLimit, [&] { return state->hasResult; })) {
            state->abandoned = true;
            lock.unlock();
            thread.detach();
            state.reset();
            return std::nullopt;
        }
        return std::move(state->result);
    }
};

// The path of the file behind one handle of another process when it is a disk
// file or folder matching the target, else empty.
std::wstring MatchingPath(os::Handle process, std::uint64_t handleValue, os::Handle self,
                          const ScanTarget& target, BoundedReader& reader) {
    os::Handle copyValue = 0;
    if (!os::DuplicateHandle(process, static_cast<os::Handle>(handleValue), self, &copyValue, 0,
                             false, os::kDuplicateSameAccess))
        return std::wstring();
    os::ScopedHandle copy(copyValue);
    if (os::Platform().cheapNameQueries) {
        // The name first: most handles fail the match and need no type query.
        std::wstring path = GetFinalPathFromHandle(copy.value);
        if (path.empty()) return path;
        path = GetFullPath(path);
        if (!PathMatchesTarget(path, target)) return std::wstring();
        return os::GetFileType(copy.value) == os::kFileTypeDisk ? path : std::wstring();
    }
    std::optional<std::wstring> path = reader.Read(copy.value);
    if (!path) {
        copy.value = 0; // now the stuck reader's
        return std::wstring();
    }
    return PathMatchesTarget(*path, target) ? *path : std::wstring();
}

struct FoundProcess {
    LockingProcess record;
    PathSet paths;
};

LockingProcess NewRecord(os::Pid pid, os::Handle process) {
    LockingProcess record;
    record.pid = pid;
    record.exePath = GetProcessImagePath(process);
    record.user = GetProcessUser(process);
    std::uint64_t exitTime = 0, kernelTime = 0, userTime = 0;
    if (!os::GetProcessTimes(process, &record.creationTime, &exitTime, &kernelTime, &userTime))
        record.creationTime = 0;
    return record;
}

// Every running process id, as far as the system lists them.
std::vector<os::Pid> ListProcesses() {
    std::vector<os::Pid> pids(1024);
    for (;;) {
        const auto bytes = static_cast<std::uint32_t>(pids.size() * sizeof(os::Pid));
        std::uint32_t returned = 0;
        if (!os::K32EnumProcesses(pids.data(), bytes, &returned)) return {};
        if (returned < bytes) {
            pids.resize(returned / sizeof(os::Pid));
            return pids;
        }
        pids.resize(pids.size() * 2);
    }
}

} // namespace

std::optional<std::vector<std::uint8_t>> QueryHandleSnapshot() {
    std::vector<std::uint8_t> buffer(kFirstSnapshotBytes, 0);
    for (;;) {
        std::uint32_t returned = 0;
        const os::Status status =
            os::NtQuerySystemInformation(os::kSystemExtendedHandleInformation, buffer.data(),
                                         static_cast<std::uint32_t>(buffer.size()), &returned);
        if (status == os::kStatusSuccess) return buffer;
        if (status != os::kStatusInfoLengthMismatch) return std::nullopt;
        const std::uint64_t size = returned != 0 ? returned + kSnapshotSlackBytes
                                                 : static_cast<std::uint64_t>(buffer.size()) * 2;
        if (size > kMaxSnapshotBytes) return std::nullopt;
        buffer.resize(static_cast<std::size_t>(size), 0);
    }
}

std::vector<LockingProcess> FindLockingProcesses(const ScanTarget& target) {
    const std::optional<std::vector<std::uint8_t>> snapshot = QueryHandleSnapshot();
    if (!snapshot) return {};
    const std::vector<std::uint8_t>& bytes = *snapshot;

    // Walk only the whole entries the buffer holds, whatever the count says.
    const std::uint64_t fit =
        bytes.size() >= kEntriesOffset ? (bytes.size() - kEntriesOffset) / kEntrySize : 0;
    const std::uint64_t count = std::min(fit > 0 ? ReadU64(bytes.data()) : 0, fit);

    const os::Handle self = os::GetCurrentProcess();
    // The scan never lists itself: a run started inside the target folder
    // must not end its own process.
    const os::Pid selfPid = os::GetCurrentProcessId();

    std::unordered_map<os::Pid, FoundProcess> table;
    table.max_load_factor(1.0f);
    table.reserve(kExpectedProcesses);
    {
        ProcessHandleCache cache;
        BoundedReader reader;
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint8_t* entry = bytes.data() + kEntriesOffset + i * kEntrySize;
            const os::Pid pid = static_cast<os::Pid>(ReadU64(entry + kProcessIdOffset));
            if (pid == 0 || pid == selfPid) continue;
            const os::Handle process = cache.Get(pid);
            if (process == 0) continue;
            const std::wstring path =
                MatchingPath(process, ReadU64(entry + kHandleValueOffset), self, target, reader);
            if (path.empty()) continue;

            auto found = table.find(pid);
            if (found == table.end())
                found = table.emplace(pid, FoundProcess{NewRecord(pid, process), PathSet()}).first;
            AddUniquePath(found->second.paths, path);
        }
    }

    // A program keeps its executable and libraries in use without holding a
    // handle to them: every process that can be opened for its modules is
    // examined, once, whether or not a handle of it matched.
    std::vector<os::Pid> pids = ListProcesses();
    for (const auto& entry : table)
        pids.push_back(entry.first);
    std::sort(pids.begin(), pids.end());
    pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
    for (const os::Pid pid : pids) {
        if (pid == 0 || pid == selfPid) continue;
        os::ScopedHandle process(os::OpenProcess(kModuleAccess, false, pid));
        if (!process) continue;
        const auto found = table.find(pid);
        if (found != table.end()) {
            AddModuleLocks(process.value, target, found->second.paths);
            continue;
        }
        PathSet modules;
        AddModuleLocks(process.value, target, modules);
        if (!modules.ordered.empty())
            table.emplace(pid, FoundProcess{NewRecord(pid, process.value), std::move(modules)});
    }

    std::vector<LockingProcess> result;
    result.reserve(table.size());
    for (auto& entry : table) {
        entry.second.record.lockedPaths = std::move(entry.second.paths.ordered);
        result.push_back(std::move(entry.second.record));
    }
    std::sort(result.begin(), result.end(), [](const LockingProcess& a, const LockingProcess& b) {
        if (a.pid != b.pid) return a.pid < b.pid;
        // Compared unit by unit as unsigned 16-bit values, a proper prefix first.
        return std::lexicographical_compare(a.exePath.begin(), a.exePath.end(), b.exePath.begin(),
                                            b.exePath.end(), [](wchar_t x, wchar_t y) {
                                                return static_cast<std::uint32_t>(x) <
                                                       static_cast<std::uint32_t>(y);
                                            });
    });
    return result;
}
