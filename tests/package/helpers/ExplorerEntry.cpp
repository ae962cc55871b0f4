// Runs what Explorer runs when the installed entry "What is holding this?"
// is chosen on an item, for the package test under Wine.
//
//   ExplorerEntry.exe CLASS PATH
//       Reads the command of the key Software\Classes\CLASS\shell\Latchsweep\command
//       of HKEY_LOCAL_MACHINE (CLASS: * for files, Directory for folders), puts
//       PATH where it has %1, as Explorer does, and starts that command line
//       as it stands, with this program's standard streams; returns its exit
//       code once it ends. Exit code 100 when the command cannot be read or
//       started.
#include "core/Scoped.h"

#include <windows.h>

#include <string>

namespace {

// A handle, closed when it leaves scope.
struct HandleKind {
    using Value = HANDLE;
    static constexpr Value kNone = nullptr;
    static void Close(Value value) { ::CloseHandle(value); }
};

int Fail(const wchar_t* what) {
    const HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
    DWORD written = 0;
    const std::string text = "ExplorerEntry: " + std::string(what, what + ::lstrlenW(what)) + "\n";
    ::WriteFile(error, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    return 100;
}

} // namespace

int wmain(int argc, wchar_t* argv[]) {
    if (argc != 3) return Fail(L"usage: ExplorerEntry.exe CLASS PATH");
    const std::wstring key =
        std::wstring(L"Software\\Classes\\") + argv[1] + L"\\shell\\Latchsweep\\command";
    wchar_t command[4096];
    DWORD size = sizeof command;
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, command,
                       &size) != ERROR_SUCCESS)
        return Fail(L"no command in the registry");

    std::wstring line = command;
    const std::wstring::size_type at = line.find(L"%1");
    if (at == std::wstring::npos) return Fail(L"the command has no %1");
    line.replace(at, 2, argv[2]);

    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION started = {};
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                          &startup, &started))
        return Fail(L"the command does not start");
    const Scoped<HandleKind> thread(started.hThread);
    const Scoped<HandleKind> process(started.hProcess);
    ::WaitForSingleObject(process.Get(), INFINITE);
    DWORD code = 100;
    ::GetExitCodeProcess(process.Get(), &code);
    return static_cast<int>(code);
}
