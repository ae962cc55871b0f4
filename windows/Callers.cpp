// The caller's own command line on Windows: the processes this program runs
// under, the other commands of its pipeline (the processes at the other end
// of a pipe that is one of its standard streams), and the host of its
// console.
#include "core/System.h"

#include "windows/Callers.h"

#include "core/PathRules.h"
#include "windows/Guard.h"
#include "windows/Identity.h"
#include "windows/WinApi.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t kLookAccess = win::kProcessQueryLimitedInformation | win::kSynchronize;
// Reading another process's standard handles: its memory, and copies of them.
constexpr std::uint32_t kStreamsAccess =
    win::kProcessQueryLimitedInformation | win::kProcessVmRead | win::kProcessDupHandle;
// Far more than any real chain of parents; a loop of reused pids ends here.
constexpr std::size_t kMostAncestors = 64;
// The longest pipe name read; a longer one is no name to compare.
constexpr std::size_t kPipeNameUnits = 512;

struct Instance {
    win::Pid pid = 0;
    std::uint64_t creationTime = 0;
};

// One end of a pipe: the pipe's name and the process that made it, which
// together tell one pipe from another, and which end it is.
struct PipeEnd {
    bool valid = false;
    std::wstring name;
    win::Pid server = 0;
    bool serverEnd = false;
};

// The chain of parents. A parent that has ended may have left its pid to a
// later process: only one created no later than its child is its parent
// (creation times come in clock ticks, and a child can be created in its
// parent's tick).
std::vector<Instance> Ancestors() {
    std::vector<Instance> ancestors;
    win::Pid child = win::GetCurrentProcessId();
    std::uint64_t childCreation = 0;
    if (!winsys::ProcessCreationTime(win::GetCurrentProcess(), childCreation)) return ancestors;
    win::Pid parent = winsys::InheritedFromPid(win::GetCurrentProcess());
    while (parent != 0 && parent != child && ancestors.size() < kMostAncestors) {
        const win::ScopedHandle process(win::OpenProcess(kLookAccess, false, parent));
        std::uint64_t creation = 0;
        if (!process || !winsys::ProcessCreationTime(process.Get(), creation) ||
            creation > childCreation)
            break;
        ancestors.push_back({parent, creation});
        child = parent;
        childCreation = creation;
        parent = winsys::InheritedFromPid(process.Get());
    }
    return ancestors;
}

PipeEnd ReadPipeEnd(win::Handle handle) {
    PipeEnd end;
    std::uint32_t flags = 0;
    if (handle == 0 || win::GetFileType(handle) != win::kFileTypePipe ||
        !win::GetNamedPipeInfo(handle, &flags) ||
        !win::GetNamedPipeServerProcessId(handle, &end.server))
        return end;
    end.serverEnd = (flags & win::kPipeServerEnd) != 0;
    // FILE_NAME_INFO: the length in bytes, then the name. A pipe without a
    // name is told apart by its maker alone.
    alignas(4) std::uint8_t buffer[4 + 2 * kPipeNameUnits] = {};
    if (win::GetFileInformationByHandleEx(handle, win::kFileNameInfo, buffer, sizeof buffer)) {
        std::uint32_t bytes = 0;
        std::memcpy(&bytes, buffer, sizeof bytes);
        const std::size_t units = std::min<std::size_t>(bytes / 2, kPipeNameUnits);
        for (std::size_t i = 0; i < units; ++i) {
            std::uint16_t unit = 0;
            std::memcpy(&unit, buffer + 4 + 2 * i, sizeof unit);
            end.name.push_back(static_cast<wchar_t>(unit));
        }
    }
    end.valid = true;
    return end;
}

// The pipes among this program's standard streams.
std::vector<PipeEnd> OwnPipes() {
    std::vector<PipeEnd> pipes;
    for (const std::uint32_t which :
         {win::kStdInputHandle, win::kStdOutputHandle, win::kStdErrorHandle}) {
        const PipeEnd end = ReadPipeEnd(win::GetStdHandle(which));
        if (end.valid) pipes.push_back(end);
    }
    return pipes;
}

// The standard handles of the process, as its parameters hold them; false
// when its memory cannot be read.
bool StandardHandlesOf(win::Handle process, std::uint64_t (&handles)[3]) {
    std::uint8_t information[win::kProcessBasicInformationSize] = {};
    std::uint32_t returned = 0;
    if (win::NtQueryInformationProcess(process, win::kProcessBasicInformation, information,
                                       sizeof information, &returned) != win::kStatusSuccess)
        return false;
    win::Address peb = 0;
    std::memcpy(&peb, information + win::kPebBaseAddressOffset, sizeof peb);
    win::Address parameters = 0;
    std::size_t read = 0;
    return peb != 0 &&
           win::ReadProcessMemory(process, peb + win::kPebProcessParametersOffset, &parameters,
                                  sizeof parameters, &read) &&
           read == sizeof parameters && parameters != 0 &&
           win::ReadProcessMemory(process, parameters + win::kParametersStandardInputOffset,
                                  handles, sizeof handles, &read) &&
           read == sizeof handles;
}

// Whether one of the process's standard streams is the other end of one of
// the caller's pipes: a command that writes into this program, or reads
// what it writes. The same end as the caller's, inherited (a job started in
// the background keeps the shell's output), is no other command of its line.
bool AtOtherEnd(win::Handle process, const std::vector<PipeEnd>& own, winsys::StallGuard& guard) {
    std::uint64_t handles[3] = {};
    if (!StandardHandlesOf(process, handles)) return false;
    for (const std::uint64_t value : handles) {
        if (value == 0) continue;
        win::Handle copy = 0;
        if (!win::DuplicateHandle(process, static_cast<win::Handle>(value),
                                  win::GetCurrentProcess(), &copy, 0, false,
                                  win::kDuplicateSameAccess))
            continue;
        // A query of a pipe that another process is reading from can wait
        // for that read to end: it runs under the guard, which owns the copy.
        const auto owned = std::make_shared<win::ScopedHandle>(copy);
        const std::optional<PipeEnd> end =
            winsys::Guarded<PipeEnd>(guard, [owned] { return ReadPipeEnd(owned->Get()); });
        if (!end || !end->valid) continue;
        for (const PipeEnd& mine : own)
            if (mine.name == end->name && mine.server == end->server &&
                mine.serverEnd != end->serverEnd)
                return true;
    }
    return false;
}

// The host of a console, whose image is one of these, as the system and
// terminals name it.
bool IsConsoleHost(const LockingProcess& process) {
    const std::size_t cut = process.exePath.find_last_of(L"\\/");
    const std::wstring name =
        cut == std::wstring::npos ? process.exePath : process.exePath.substr(cut + 1);
    return EqualsIgnoreCase(name, L"conhost.exe") || EqualsIgnoreCase(name, L"OpenConsole.exe");
}

// Whether the listed console host is that of the caller's console: the one
// the system names for it, or one that a process of its console or one of
// its parents started (a console's host is started by the console's first
// process, and a terminal starts the host of the console it shows).
bool HostsCallersConsole(win::Handle process, const LockingProcess& listed,
                         const std::vector<win::Pid>& starters, win::Pid namedHost) {
    if (listed.pid == namedHost) return true;
    const win::Pid parent = winsys::InheritedFromPid(process);
    if (parent == 0 || std::find(starters.begin(), starters.end(), parent) == starters.end())
        return false;
    // The pid it inherited from must still be the one that started it.
    const win::ScopedHandle starter(win::OpenProcess(kLookAccess, false, parent));
    std::uint64_t creation = 0;
    return starter && winsys::ProcessCreationTime(starter.Get(), creation) &&
           creation <= listed.creationTime;
}

} // namespace

namespace winsys {

std::vector<win::Pid> ConsoleProcesses() {
    std::vector<win::Pid> pids(64);
    for (int round = 0; round < 4; ++round) {
        const std::uint32_t count =
            win::GetConsoleProcessList(pids.data(), static_cast<std::uint32_t>(pids.size()));
        if (count <= pids.size()) {
            pids.resize(count);
            return pids;
        }
        pids.resize(count + 16);
    }
    return {};
}

} // namespace winsys

namespace sys {

std::vector<CallerProcess> FindCallers(const std::vector<LockingProcess>& listed) {
    std::vector<CallerProcess> callers;
    if (listed.empty()) return callers;
    const std::vector<Instance> ancestors = Ancestors();
    const std::vector<PipeEnd> pipes = OwnPipes();
    std::vector<win::Pid> starters = winsys::ConsoleProcesses();
    starters.push_back(win::GetCurrentProcessId());
    for (const Instance& ancestor : ancestors)
        starters.push_back(ancestor.pid);
    // Where the system names the host of the program's console (not Wine).
    std::uint64_t hostValue = 0;
    std::uint32_t returned = 0;
    const win::Pid namedHost = win::NtQueryInformationProcess(
                                   win::GetCurrentProcess(), win::kProcessConsoleHostProcess,
                                   &hostValue, sizeof hostValue, &returned) == win::kStatusSuccess
                                   ? static_cast<win::Pid>(hostValue & ~std::uint64_t{3})
                                   : 0;
    winsys::StallGuard guard;
    for (const LockingProcess& process : listed) {
        CallerProcess found{process, CallerRelation::Parent};
        if (std::any_of(ancestors.begin(), ancestors.end(), [&](const Instance& a) {
                return a.pid == process.pid && a.creationTime == process.creationTime;
            })) {
            callers.push_back(found);
            continue;
        }
        const bool host = IsConsoleHost(process);
        if (!host && pipes.empty()) continue;
        // Only the listed instance is judged: a later process on its pid is
        // no part of the caller's line.
        const win::ScopedHandle opened(
            win::OpenProcess(host ? kLookAccess : kStreamsAccess, false, process.pid));
        std::uint64_t creation = 0;
        if (!opened || process.creationTime == 0 ||
            !winsys::ProcessCreationTime(opened.Get(), creation) ||
            creation != process.creationTime)
            continue;
        if (host && HostsCallersConsole(opened.Get(), process, starters, namedHost)) {
            found.relation = CallerRelation::Terminal;
        } else if (!host && AtOtherEnd(opened.Get(), pipes, guard)) {
            found.relation = CallerRelation::Pipeline;
        } else {
            continue;
        }
        callers.push_back(found);
    }
    return callers;
}

} // namespace sys
