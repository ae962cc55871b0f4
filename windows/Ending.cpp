// Ending on Windows: opening a listed process, asking it to close, waiting
// for it and ending it, always the instance that was listed; and whether a
// listed instance still runs.
#include "core/System.h"

#include "windows/Callers.h"
#include "windows/Identity.h"
#include "windows/Services.h"
#include "windows/WinApi.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace sys {

namespace {

constexpr std::uint32_t kLookAccess = win::kProcessQueryLimitedInformation | win::kSynchronize;

constexpr std::uint32_t kTerminateAccess =
    win::kProcessTerminate | win::kProcessQueryLimitedInformation | win::kSynchronize;

// Minutes can pass between the list and the answer, and a pid can be reused
// meanwhile: only the instance that was listed is ended. A process whose
// creation time was not read when it was listed cannot be told apart from a
// newcomer, and is left alone.
bool IsListedInstance(win::Handle process, const LockingProcess& listed) {
    std::uint64_t creationTime = 0;
    return listed.creationTime != 0 && winsys::ProcessCreationTime(process, creationTime) &&
           creationTime == listed.creationTime;
}

// Ending a process that the system marks critical stops the machine at once.
// When the mark cannot be read, the process counts as not marked.
bool IsCritical(win::Handle process) {
    std::uint32_t breakOnTermination = 0;
    std::uint32_t returned = 0;
    return win::NtQueryInformationProcess(process, win::kProcessBreakOnTermination,
                                          &breakOnTermination, sizeof breakOnTermination,
                                          &returned) == win::kStatusSuccess &&
           breakOnTermination != 0;
}

win::Handle HandleOf(const OpenedProcess& process) {
    return static_cast<win::Handle>(process.handle.Get());
}

// Asking a program to close, as the system does at shutdown and as taskkill
// does without /F: WM_CLOSE posted to each of its visible top-level windows
// that no other window owns (an owned one is a dialog or a tool window;
// closing it would not close the program).
struct WindowSearch {
    win::Pid pid = 0;
    win::Window shell = 0; // the desktop's window
    std::vector<win::Window> found;
};

// The desktop and the taskbars answer WM_CLOSE with the dialog that shuts
// the machine down: the shell's folder windows may be asked, they never.
bool IsDesktopWindow(win::Window window, win::Window shell) {
    if (window == shell) return true;
    wchar_t name[64] = {};
    const int length = win::GetClassNameW(window, name, 64);
    const std::wstring_view className(name, length > 0 ? static_cast<std::size_t>(length) : 0);
    return className == L"Progman" || className == L"WorkerW" || className == L"Shell_TrayWnd" ||
           className == L"Shell_SecondaryTrayWnd";
}

bool NoteMainWindow(win::Window window, void* context) {
    WindowSearch& search = *static_cast<WindowSearch*>(context);
    win::Pid owner = 0;
    if (win::GetWindowThreadProcessId(window, &owner) != 0 && owner == search.pid &&
        win::IsWindowVisible(window) && win::GetWindow(window, win::kGwOwner) == 0 &&
        !IsDesktopWindow(window, search.shell))
        search.found.push_back(window);
    return true;
}

// Asking a console program through its console: Ctrl+C, as if pressed there,
// which it may take as the request to save and exit (its default handling
// ends it); Ctrl+Break where the console does not take Ctrl+C. The event reaches every process on
// that console, so only a console that the holder has to itself is asked: never the tool's own,
// which its caller's shell shares, nor one where a bystander would get it.
// Meanwhile the tool is attached to the holder's console and ignores its own
// copy of the event (and the tool's own console, which it has left, cannot
// reach it); then it goes back to its own console, and each standard
// stream that was that console is opened on it again.
constexpr std::uint32_t kOwnEventWaitMs = 1000;
std::atomic<int> ownEventsPending{0};
std::atomic<win::Handle> ownEventSeen{0};

bool IgnoreOwnEvent(std::uint32_t ctrlType) {
    if (ctrlType != win::kCtrlCEvent && ctrlType != win::kCtrlBreakEvent) return false;
    int pending = ownEventsPending.load();
    while (pending > 0)
        if (ownEventsPending.compare_exchange_weak(pending, pending - 1)) {
            const win::Handle seen = ownEventSeen.load();
            if (seen != 0) win::SetEvent(seen);
            return true;
        }
    return false;
}

// Sends Ctrl+C, or else Ctrl+Break, to the console the tool is attached to
// now, if it shares it with the holder alone; true when an event went out.
bool SendCtrlHere(win::Pid holder, win::Pid self) {
    for (const win::Pid pid : winsys::ConsoleProcesses())
        if (pid != holder && pid != self) return false;
    const win::ScopedHandle seen(win::CreateEventW(false, false));
    ownEventSeen.store(seen.Get());
    ++ownEventsPending;
    win::SetConsoleCtrlHandler(IgnoreOwnEvent, true);
    const bool sent = win::GenerateConsoleCtrlEvent(win::kCtrlCEvent, 0) ||
                      win::GenerateConsoleCtrlEvent(win::kCtrlBreakEvent, 0);
    // The tool's own copy arrives on a thread of its own; until it has, the
    // handler must stay, or the copy would end the tool.
    if (!sent)
        --ownEventsPending;
    else if (seen)
        win::WaitForSingleObject(seen.Get(), kOwnEventWaitMs);
    ownEventSeen.store(0);
    return sent;
}

bool AskThroughConsole(win::Pid holder) {
    const win::Pid self = win::GetCurrentProcessId();
    const std::vector<win::Pid> own = winsys::ConsoleProcesses();
    if (std::find(own.begin(), own.end(), holder) != own.end()) return false;
    // The way back to the tool's console is through another process on it.
    // Alone on it (or where its processes cannot be listed), the tool would
    // lose it by leaving: only when none of its streams is that console.
    std::vector<win::Pid> ways;
    for (const win::Pid pid : own)
        if (pid != self) ways.push_back(pid);
    const std::uint32_t streams[] = {win::kStdInputHandle, win::kStdOutputHandle,
                                     win::kStdErrorHandle};
    // Attaching may set the standard handles anew, files and pipes among
    // them: each is given back as it was, and each that was the console is
    // opened on it again.
    win::Handle saved[3] = {};
    bool wasConsole[3] = {};
    for (int i = 0; i < 3; ++i) {
        std::uint32_t mode = 0;
        saved[i] = win::GetStdHandle(streams[i]);
        wasConsole[i] = saved[i] != 0 && win::GetConsoleMode(saved[i], &mode);
    }
    if (ways.empty() && (wasConsole[0] || wasConsole[1] || wasConsole[2])) return false;
    // The holder's console is judged by itself once the tool is on it: the
    // holder and the tool must be all there is (so it is not one the
    // caller's processes share).
    win::FreeConsole(); // fails when the tool has none
    bool sent = false;
    if (win::AttachConsole(holder)) {
        sent = SendCtrlHere(holder, self);
        win::FreeConsole();
    }
    if (ownEventsPending.load() == 0) win::SetConsoleCtrlHandler(IgnoreOwnEvent, false);
    for (int i = 0; i < 3; ++i)
        if (!wasConsole[i]) win::SetStdHandle(streams[i], saved[i]);
    for (const win::Pid pid : ways) {
        if (!win::AttachConsole(pid)) continue;
        for (int i = 0; i < 3; ++i) {
            if (!wasConsole[i]) continue;
            const win::Handle handle = win::CreateFileW(
                i == 0 ? L"CONIN$" : L"CONOUT$", win::kGenericRead | win::kGenericWrite,
                win::kFileShareReadWrite, win::kOpenExisting, 0);
            if (handle != 0) win::SetStdHandle(streams[i], handle);
        }
        break;
    }
    return sent;
}

} // namespace

OpenedProcess OpenListedProcess(const LockingProcess& listed) {
    OpenedProcess opened;
    opened.pid = listed.pid;
    win::ScopedHandle handle(win::OpenProcess(kTerminateAccess, false, listed.pid));
    if (handle && IsListedInstance(handle.Get(), listed))
        opened.handle.Reset(static_cast<std::intptr_t>(handle.Release()));
    return opened;
}

void CloseProcess(std::intptr_t value) {
    win::CloseHandle(static_cast<win::Handle>(value));
}

// A service is asked through the service manager, which would otherwise
// start it again; a program through its windows, or else through its
// console. A program that none of these reach cannot be asked; nor is a critical process, which
// must not end at all. The process is held meanwhile, so its pid cannot pass to another one while
// its services and windows are looked for.
bool AskToClose(const OpenedProcess& process) {
    if (!process.handle || IsCritical(HandleOf(process))) return false;
    if (winsys::StopServicesOf(process.pid)) return true;
    WindowSearch search;
    search.pid = process.pid;
    search.shell = win::GetShellWindow();
    win::EnumWindows(NoteMainWindow, &search);
    bool asked = false;
    for (const win::Window window : search.found)
        if (win::PostMessageW(window, win::kWmClose, 0, 0)) asked = true;
    return asked || AskThroughConsole(process.pid);
}

std::vector<bool> WaitForExits(const std::vector<OpenedProcess>& processes, std::uint32_t waitMs) {
    const std::uint64_t deadline = win::GetTickCount64() + waitMs;
    std::vector<bool> exited(processes.size(), false);
    for (std::size_t i = 0; i < processes.size(); ++i) {
        if (!processes[i].handle) continue;
        const std::uint64_t now = win::GetTickCount64();
        const std::uint32_t left = now < deadline ? static_cast<std::uint32_t>(deadline - now) : 0;
        exited[i] = win::WaitForSingleObject(HandleOf(processes[i]), left) == win::kWaitObject0;
    }
    return exited;
}

EndResult EndOpenedProcess(const OpenedProcess& process, std::uint32_t waitMs) {
    if (!process.handle) return EndResult::NotEnded;
    if (IsCritical(HandleOf(process))) return EndResult::Critical;
    if (!win::TerminateProcess(HandleOf(process), 1)) return EndResult::NotEnded;
    return win::WaitForSingleObject(HandleOf(process), waitMs) == win::kWaitObject0
               ? EndResult::Ended
               : EndResult::NotEnded;
}

EndResult EndProcess(const LockingProcess& process, std::uint32_t waitMs) {
    return EndOpenedProcess(OpenListedProcess(process), waitMs);
}

InstanceState ListedInstanceState(const LockingProcess& listed) {
    const win::ScopedHandle process(win::OpenProcess(kLookAccess, false, listed.pid));
    if (!process)
        return win::GetLastError() == win::kErrorInvalidParameter ? InstanceState::Gone
                                                                  : InstanceState::Unknown;
    if (win::WaitForSingleObject(process.Get(), 0) == win::kWaitObject0) return InstanceState::Gone;
    std::uint64_t creationTime = 0;
    if (!winsys::ProcessCreationTime(process.Get(), creationTime) || listed.creationTime == 0)
        return InstanceState::Unknown;
    // Another process on the listed one's pid: the listed one has ended.
    return creationTime == listed.creationTime ? InstanceState::Running : InstanceState::Gone;
}

} // namespace sys
