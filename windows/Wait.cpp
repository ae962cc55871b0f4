// Waiting on Windows: the clocks, and Ctrl+C made the end of a wait. Windows
// gives no cheap word of a file being closed, so a pause is never cut short
// but by Ctrl+C.
#include "core/System.h"

#include "windows/WinApi.h"

#include <atomic>

namespace sys {

namespace {

// Set by the console control handler, which runs on a thread of its own.
std::atomic<bool> interrupted{false};
// Signalled on Ctrl+C, so that a pause ends at once; 0 outside a wait.
std::atomic<win::Handle> wakeEvent{0};

bool OnConsoleControl(std::uint32_t ctrlType) {
    if (ctrlType != win::kCtrlCEvent && ctrlType != win::kCtrlBreakEvent) return false;
    interrupted.store(true);
    const win::Handle event = wakeEvent.load();
    if (event != 0) win::SetEvent(event);
    return true;
}

} // namespace

std::uint64_t SteadyMs() {
    return win::GetTickCount64();
}

std::uint64_t ProcessorMs() {
    std::uint64_t creationTime = 0, exitTime = 0, kernelTime = 0, userTime = 0;
    if (!win::GetProcessTimes(win::GetCurrentProcess(), &creationTime, &exitTime, &kernelTime,
                              &userTime))
        return 0;
    return (kernelTime + userTime) / 10000; // from 100 ns units
}

void BeginWait(const ScanTarget&) {
    interrupted.store(false);
    wakeEvent.store(win::CreateEventW(true, false));
    win::SetConsoleCtrlHandler(OnConsoleControl, true);
}

void EndWait() {
    win::SetConsoleCtrlHandler(OnConsoleControl, false);
    const win::Handle event = wakeEvent.exchange(0);
    if (event != 0) win::CloseHandle(event);
}

bool PauseWait(std::uint32_t, std::uint32_t maxMs) {
    if (interrupted.load()) return false;
    const win::Handle event = wakeEvent.load();
    if (event != 0)
        win::WaitForSingleObject(event, maxMs);
    else
        win::Sleep(maxMs); // without the event, Ctrl+C is seen when the pause is over
    return !interrupted.load();
}

} // namespace sys
