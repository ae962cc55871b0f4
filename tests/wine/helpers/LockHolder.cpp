// A Windows program that takes controlled holds for the end-to-end suite and
// keeps them until it is told to go.
//
//   LockHolder.exe [--open PATH]... [--map FILE]... [--cwd FOLDER] [--load LIBRARY]
//                  [--events N] [--libraries N]
//       Opens each PATH (a file or a folder; twice when given twice) without
//       delete sharing, maps a view of each FILE and closes the file and
//       section handles again (the view alone keeps the file in use), makes
//       FOLDER its current directory, loads LIBRARY, holds N handles of
//       events (objects that are no files), loads the first N of ten system
//       libraries (a program of some size); then writes its process id and a
//       line end to standard output and waits. A line "exit" on standard
//       input, or the end of the input, ends it with exit code 0. A hold that
//       cannot be taken ends it at once with a message on standard error and
//       exit code 2.
//       --close-after SECONDS closes every handle it opened after that time,
//       writes "closed" and a line end, and goes on waiting (a program that
//       lets go of its files and runs on); --exit-after SECONDS ends the wait
//       by itself after that time, and
//       --marker PATH makes the holder write "saved" and a line end into
//       PATH when its wait ends (not when it is ended from outside), and
//       --on-ctrl PATH makes a Ctrl+C or Ctrl+Break on its console write
//       "ctrl-c" or "ctrl-break" and a line end into PATH and end it with
//       exit code 0.
//   LockHolder.exe --delete PATH
//       Deletes the file through the Windows API, which honours the sharing
//       modes of other processes; exit code 0 when it is gone, 1 when not.
//   LockHolder.exe --hard-link NEW EXISTING
//       Gives the file EXISTING the further name NEW; exit code 0 when done.
//   LockHolder.exe --account
//       Writes the computer name, a backslash and the user name.
//   LockHolder.exe --short-name PATH
//       Writes the 8.3 short form of PATH.
//   LockHolder.exe --wait-for PID
//       Returns once the process PID has ended as Windows sees it (at once
//       when there is no such process).
#include <windows.h>

#include <cwchar>
#include <deque>
#include <string>
#include <vector>

namespace {

// Closes a handle when it leaves scope; null and INVALID_HANDLE_VALUE are none.
struct ScopedHandle {
    HANDLE value = nullptr;
    explicit ScopedHandle(HANDLE h) : value(h) {}
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;
    ScopedHandle(ScopedHandle&& other) noexcept : value(other.value) { other.value = nullptr; }
    ScopedHandle& operator=(ScopedHandle&&) = delete;
    ~ScopedHandle() {
        if (value != nullptr && value != INVALID_HANDLE_VALUE) ::CloseHandle(value);
    }
};

struct ScopedLibrary {
    HMODULE value = nullptr;
    ScopedLibrary() = default;
    ScopedLibrary(const ScopedLibrary&) = delete;
    ScopedLibrary& operator=(const ScopedLibrary&) = delete;
    ~ScopedLibrary() {
        if (value != nullptr) ::FreeLibrary(value);
    }
};

// Unmaps a view when it leaves scope.
struct ScopedView {
    void* value = nullptr;
    explicit ScopedView(void* v) : value(v) {}
    ScopedView(const ScopedView&) = delete;
    ScopedView& operator=(const ScopedView&) = delete;
    ScopedView(ScopedView&& other) noexcept : value(other.value) { other.value = nullptr; }
    ScopedView& operator=(ScopedView&&) = delete;
    ~ScopedView() {
        if (value != nullptr) ::UnmapViewOfFile(value);
    }
};

void Write(DWORD stream, const std::string& text) {
    const HANDLE handle = ::GetStdHandle(stream);
    DWORD written = 0;
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE)
        ::WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

std::string Narrow(const std::wstring& text) {
    if (text.empty()) return std::string();
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(),
                          size, nullptr, nullptr);
    return bytes;
}

int Fail(const wchar_t* what, const wchar_t* path) {
    const DWORD error = ::GetLastError(); // before anything else can change it
    Write(STD_ERROR_HANDLE, Narrow(std::wstring(what) + L" " + path) + " failed, error " +
                                std::to_string(error) + "\n");
    return 2;
}

// Blocks until a line "exit" arrives or the input ends.
void WaitForExitRequest() {
    const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    std::string line;
    for (;;) {
        char byte = 0;
        DWORD read = 0;
        if (!::ReadFile(input, &byte, 1, &read, nullptr) || read == 0) return;
        if (byte == '\r') continue;
        if (byte != '\n') {
            line.push_back(byte);
            continue;
        }
        if (line == "exit") return;
        line.clear();
    }
}

DWORD WINAPI WaitForExitRequestThread(LPVOID) {
    WaitForExitRequest();
    return 0;
}

// Waits for the exit request, at most timeoutMs (INFINITE: no limit).
void WaitForExitRequestOrTime(DWORD timeoutMs) {
    if (timeoutMs == INFINITE) return WaitForExitRequest();
    const ScopedHandle reader(
        ::CreateThread(nullptr, 0, WaitForExitRequestThread, nullptr, 0, nullptr));
    if (reader.value == nullptr) return;
    ::WaitForSingleObject(reader.value, timeoutMs);
}

bool WriteMarker(const std::wstring& path, const std::string& text = "saved\n") {
    const ScopedHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                          FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.value == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    return ::WriteFile(file.value, text.data(), static_cast<DWORD>(text.size()), &written,
                       nullptr) &&
           written == text.size();
}

std::wstring ctrlMarker;

BOOL WINAPI OnCtrl(DWORD ctrlType) {
    if (ctrlType != CTRL_C_EVENT && ctrlType != CTRL_BREAK_EVENT) return FALSE;
    WriteMarker(ctrlMarker, ctrlType == CTRL_C_EVENT ? "ctrl-c\n" : "ctrl-break\n");
    ::ExitProcess(0);
}

int PrintAccount() {
    wchar_t computer[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD computerLength = MAX_COMPUTERNAME_LENGTH + 1;
    wchar_t user[257];
    DWORD userLength = 257;
    if (!::GetComputerNameW(computer, &computerLength)) return Fail(L"GetComputerNameW", L"");
    if (!::GetUserNameW(user, &userLength)) return Fail(L"GetUserNameW", L"");
    Write(STD_OUTPUT_HANDLE, Narrow(std::wstring(computer, computerLength) + L"\\" + user) + "\n");
    return 0;
}

int WaitFor(const std::wstring& pid) {
    const ScopedHandle process(::OpenProcess(
        SYNCHRONIZE, FALSE, static_cast<DWORD>(std::wcstoul(pid.c_str(), nullptr, 10))));
    if (process.value == nullptr) return 0;
    return ::WaitForSingleObject(process.value, INFINITE) == WAIT_OBJECT_0 ? 0 : 1;
}

int PrintShortName(const std::wstring& path) {
    const DWORD needed = ::GetShortPathNameW(path.c_str(), nullptr, 0);
    if (needed == 0) return Fail(L"GetShortPathNameW", path.c_str());
    std::wstring shortName(needed, L'\0');
    const DWORD written = ::GetShortPathNameW(path.c_str(), shortName.data(), needed);
    if (written == 0 || written >= needed) return Fail(L"GetShortPathNameW", path.c_str());
    shortName.resize(written);
    Write(STD_OUTPUT_HANDLE, Narrow(shortName) + "\n");
    return 0;
}

} // namespace

int MakeHardLink(const std::wstring& created, const std::wstring& existing) {
    if (!::CreateHardLinkW(created.c_str(), existing.c_str(), nullptr))
        return Fail(L"CreateHardLinkW", created.c_str());
    return 0;
}

int wmain(int argc, wchar_t* argv[]) {
    std::vector<ScopedHandle> holds;
    std::vector<ScopedView> views;
    ScopedLibrary library;
    std::deque<ScopedLibrary> libraries;
    DWORD exitAfterMs = INFINITE;
    DWORD closeAfterMs = INFINITE;
    std::wstring marker;
    for (int i = 1; i < argc; ++i) {
        const std::wstring option = argv[i];
        if (option == L"--account") return PrintAccount();
        if (i + 1 >= argc) {
            Write(STD_ERROR_HANDLE, "missing value after " + Narrow(option) + "\n");
            return 2;
        }
        const std::wstring value = argv[++i];
        if (option == L"--wait-for") return WaitFor(value);
        if (option == L"--short-name") return PrintShortName(value);
        if (option == L"--hard-link") {
            if (i + 1 >= argc) {
                Write(STD_ERROR_HANDLE, "missing value after " + Narrow(value) + "\n");
                return 2;
            }
            return MakeHardLink(value, argv[i + 1]);
        }
        if (option == L"--delete") {
            return ::DeleteFileW(value.c_str()) ? 0 : 1;
        } else if (option == L"--open") {
            const HANDLE file =
                ::CreateFileW(value.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
            if (file == INVALID_HANDLE_VALUE) return Fail(L"CreateFileW", value.c_str());
            holds.emplace_back(file);
        } else if (option == L"--events") {
            const unsigned long count = std::wcstoul(value.c_str(), nullptr, 10);
            holds.reserve(holds.size() + count);
            for (unsigned long n = 0; n < count; ++n) {
                const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
                if (event == nullptr) return Fail(L"CreateEventW", value.c_str());
                holds.emplace_back(event);
            }
        } else if (option == L"--exit-after") {
            exitAfterMs = static_cast<DWORD>(std::wcstoul(value.c_str(), nullptr, 10)) * 1000;
        } else if (option == L"--close-after") {
            closeAfterMs = static_cast<DWORD>(std::wcstoul(value.c_str(), nullptr, 10)) * 1000;
        } else if (option == L"--marker") {
            marker = value;
        } else if (option == L"--on-ctrl") {
            ctrlMarker = value;
            ::SetConsoleCtrlHandler(OnCtrl, TRUE);
        } else if (option == L"--map") {
            const ScopedHandle file(::CreateFileW(value.c_str(), GENERIC_READ,
                                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                                  OPEN_EXISTING, 0, nullptr));
            if (file.value == INVALID_HANDLE_VALUE) return Fail(L"CreateFileW", value.c_str());
            const ScopedHandle section(
                ::CreateFileMappingW(file.value, nullptr, PAGE_READONLY, 0, 0, nullptr));
            if (section.value == nullptr) return Fail(L"CreateFileMappingW", value.c_str());
            void* view = ::MapViewOfFile(section.value, FILE_MAP_READ, 0, 0, 0);
            if (view == nullptr) return Fail(L"MapViewOfFile", value.c_str());
            views.emplace_back(view);
        } else if (option == L"--cwd") {
            if (!::SetCurrentDirectoryW(value.c_str()))
                return Fail(L"SetCurrentDirectoryW", value.c_str());
        } else if (option == L"--libraries") {
            static const wchar_t* const kSystemLibraries[] = {
                L"advapi32.dll", L"user32.dll", L"gdi32.dll",   L"shell32.dll", L"ole32.dll",
                L"oleaut32.dll", L"ws2_32.dll", L"crypt32.dll", L"shlwapi.dll", L"version.dll"};
            const unsigned long count = std::wcstoul(value.c_str(), nullptr, 10);
            for (unsigned long n = 0; n < count && n < 10; ++n) {
                libraries.emplace_back();
                libraries.back().value = ::LoadLibraryW(kSystemLibraries[n]);
                if (libraries.back().value == nullptr)
                    return Fail(L"LoadLibraryW", kSystemLibraries[n]);
            }
        } else if (option == L"--load") {
            if (library.value != nullptr) ::FreeLibrary(library.value);
            library.value = ::LoadLibraryW(value.c_str());
            if (library.value == nullptr) return Fail(L"LoadLibraryW", value.c_str());
        } else {
            Write(STD_ERROR_HANDLE, "unknown option " + Narrow(option) + "\n");
            return 2;
        }
    }
    Write(STD_OUTPUT_HANDLE, std::to_string(::GetCurrentProcessId()) + "\n");
    if (closeAfterMs != INFINITE) {
        ::Sleep(closeAfterMs);
        holds.clear();
        Write(STD_OUTPUT_HANDLE, "closed\n");
    }
    WaitForExitRequestOrTime(exitAfterMs);
    if (!marker.empty() && !WriteMarker(marker)) return Fail(L"WriteFile", marker.c_str());
    return 0;
}
