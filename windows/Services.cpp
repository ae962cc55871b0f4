/*
 * Groups the names of running services by host pid and puts that map to two uses: filling in the
 * services of listed processes, and asking one process's services to stop. Both callers take a
 * fresh map from ServicesByProcess, so nothing is shared or cached between calls. An empty map,
 * whether from failure or from no services, leaves the list unchanged in one and gives false in
 * the other.
 */
#include "windows/Services.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace winsys {

namespace {

constexpr std::size_t kFirstBufferBytes = 64 * 1024;
// Also keeps the grown size within the 32-bit length that the call takes.
constexpr std::size_t kMostBufferBytes = 16 * 1024 * 1024;

// A name the manager wrote into the buffer: it must start inside the buffer
// and end there with its terminator; anything else is no name.
std::wstring NameIn(const wchar_t* name, const std::uint8_t* begin, const std::uint8_t* end) {
    const auto* at = reinterpret_cast<const std::uint8_t*>(name);
    if (name == nullptr || at < begin || at >= end) return {};
    // With 10 bytes left there are 5 units: a terminator at index 4 gives a name of 4, while no
    // terminator gives length 5, equal to most, and so no name.
    const std::size_t most = static_cast<std::size_t>(end - at) / sizeof(wchar_t);
    const std::size_t length = std::find(name, name + most, L'\0') - name;
    return length < most ? std::wstring(name, length) : std::wstring();
}

} // namespace

std::unordered_map<win::Pid, std::vector<std::wstring>> ServicesByProcess() {
    std::unordered_map<win::Pid, std::vector<std::wstring>> byProcess;
    const win::ScopedService manager(
        win::OpenSCManagerW(nullptr, nullptr, win::kScManagerEnumerateService));
    if (!manager) return byProcess;
    // Records and their names, kept aligned for the records.
    std::vector<std::uint64_t> buffer(kFirstBufferBytes / sizeof(std::uint64_t));
    // The manager's place in the list. It is handed back unchanged on each round; setting it to 0
    // again would list the same services twice.
    std::uint32_t resume = 0;
    for (;;) {
        const std::size_t bytes = buffer.size() * sizeof(std::uint64_t);
        std::uint32_t needed = 0, returned = 0;
        const bool done = win::EnumServicesStatusExW(
            manager.Get(), win::kScEnumProcessInfo, win::kServiceWin32, win::kServiceActive,
            buffer.data(), static_cast<std::uint32_t>(bytes), &needed, &returned, &resume, nullptr);
        // More data is no failure: the buffer holds a part of the list. Another error ends the
        // loop, keeping the names already gathered.
        if (!done && win::GetLastError() != win::kErrorMoreData) break;
        const auto* begin = reinterpret_cast<const std::uint8_t*>(buffer.data());
        const auto* records = reinterpret_cast<const win::EnumServiceStatusProcessW*>(begin);
        const std::size_t fit = bytes / sizeof(win::EnumServiceStatusProcessW);
        for (std::size_t i = 0; i < std::min<std::size_t>(returned, fit); ++i) {
            const win::Pid pid = records[i].ServiceStatusProcess.dwProcessId;
            std::wstring name = NameIn(records[i].lpServiceName, begin, begin + bytes);
            if (pid != 0 && !name.empty()) byProcess[pid].push_back(std::move(name));
        }
        if (done) break;
        // Nothing fitted: the next call needs more room, within reason.
        if (returned == 0) {
            // A need that already fits would repeat the same call for ever. Otherwise the size is
            // rounded up to whole words: 70001 bytes become 8751 words, or 70008 bytes.
            if (needed <= bytes || needed > kMostBufferBytes) break;
            buffer.assign((needed + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t), 0);
        }
    }
    return byProcess;
}

void AddServices(std::vector<LockingProcess>& processes) {
    if (processes.empty()) return;
    std::unordered_map<win::Pid, std::vector<std::wstring>> byProcess = ServicesByProcess();
    for (LockingProcess& process : processes) {
        const auto found = byProcess.find(process.pid);
        // The map is local, so its names can be moved out. A process that hosts no service keeps
        // the field as it was.
        if (found != byProcess.end()) process.services = std::move(found->second);
    }
}

// Returns once the requests are made, without waiting for the services to stop. A service that
// refuses does not keep the next from being asked.
bool StopServicesOf(win::Pid pid) {
    const auto byProcess = ServicesByProcess();
    const auto found = byProcess.find(pid);
    if (found == byProcess.end()) return false;
    const win::ScopedService manager(win::OpenSCManagerW(nullptr, nullptr, win::kScManagerConnect));
    if (!manager) return false;
    bool asked = false;
    for (const std::wstring& name : found->second) {
        const win::ScopedService service(
            win::OpenServiceW(manager.Get(), name.c_str(), win::kServiceStop));
        // The call must have somewhere to write the new state, though it is not read here.
        win::ServiceStatus status;
        if (service && win::ControlService(service.Get(), win::kServiceControlStop, &status))
            asked = true;
    }
    return asked;
}

} // namespace winsys
