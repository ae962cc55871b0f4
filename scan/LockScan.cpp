#include "scan/Identity.h"
#include "scan/Modules.h"
#include "scan/PathRules.h"
#include "scan/Scan.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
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

struct FoundProcess {
    LockingProcess record;
    PathSet paths;
};

// The path of the file behind one handle of another process when it is a disk
// file or folder, else empty.
std::wstring ReadDiskPath(os::Handle process, std::uint64_t handleValue, os::Handle self) {
    os::Handle copyValue = 0;
    if (!os::DuplicateHandle(process, static_cast<os::Handle>(handleValue), self, &copyValue, 0,
                             false, os::kDuplicateSameAccess))
        return std::wstring();
    os::ScopedHandle copy(copyValue);
    if (os::GetFileType(copy.value) != os::kFileTypeDisk) return std::wstring();
    const std::wstring path = GetFinalPathFromHandle(copy.value);
    return path.empty() ? path : GetFullPath(path);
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
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint8_t* entry = bytes.data() + kEntriesOffset + i * kEntrySize;
            const os::Pid pid = static_cast<os::Pid>(ReadU64(entry + kProcessIdOffset));
            if (pid == 0 || pid == selfPid) continue;
            const os::Handle process = cache.Get(pid);
            if (process == 0) continue;
            const std::wstring path =
                ReadDiskPath(process, ReadU64(entry + kHandleValueOffset), self);
            if (path.empty() || !PathMatchesTarget(path, target)) continue;

            auto found = table.find(pid);
            if (found == table.end()) {
                FoundProcess fresh;
                fresh.record.pid = pid;
                fresh.record.exePath = GetProcessImagePath(process);
                fresh.record.user = GetProcessUser(process);
                found = table.emplace(pid, std::move(fresh)).first;
            }
            AddUniquePath(found->second.paths, path);
        }
    }

    std::vector<LockingProcess> result;
    result.reserve(table.size());
    for (auto& entry : table) {
        FoundProcess& found = entry.second;
        os::ScopedHandle process(os::OpenProcess(kModuleAccess, false, found.record.pid));
        if (process) AddModuleLocks(process.value, target, found.paths);
        found.record.lockedPaths = std::move(found.paths.ordered);
        result.push_back(std::move(found.record));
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
