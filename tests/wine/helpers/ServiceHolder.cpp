// A Windows service for the end-to-end suite: it holds a file open while it
// runs, and notes its start and its stop in a marker file.
//
//   ServiceHolder.exe PATH MARKER
//       Started by the service manager (its command line as registered):
//       opens PATH without delete sharing, writes "running PID" and a line
//       end into MARKER, and runs until the manager asks it to stop; then it
//       closes PATH, writes "stopped" and a line end into MARKER, and ends.
#include <windows.h>

#include <string>

namespace {

std::wstring path;
std::wstring marker;
SERVICE_STATUS_HANDLE statusHandle = nullptr;
HANDLE stopEvent = nullptr;

void Note(const std::string& text) {
    const HANDLE file = ::CreateFileW(marker.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    ::CloseHandle(file);
}

void Report(DWORD state) {
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
    ::SetServiceStatus(statusHandle, &status);
}

DWORD WINAPI OnControl(DWORD control, DWORD, void*, void*) {
    if (control == SERVICE_CONTROL_STOP) {
        Report(SERVICE_STOP_PENDING);
        ::SetEvent(stopEvent);
    }
    return NO_ERROR;
}

void WINAPI ServiceMain(DWORD, wchar_t**) {
    statusHandle = ::RegisterServiceCtrlHandlerExW(L"", OnControl, nullptr);
    if (statusHandle == nullptr) return;
    stopEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const HANDLE held =
        ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (held == INVALID_HANDLE_VALUE || stopEvent == nullptr) {
        Note("failed\n");
        Report(SERVICE_STOPPED);
        return;
    }
    Report(SERVICE_RUNNING);
    Note("running " + std::to_string(::GetCurrentProcessId()) + "\n");
    ::WaitForSingleObject(stopEvent, INFINITE);
    ::CloseHandle(held);
    Note("stopped\n");
    Report(SERVICE_STOPPED);
}

} // namespace

int wmain(int argc, wchar_t* argv[]) {
    if (argc != 3) return 2;
    path = argv[1];
    marker = argv[2];
    wchar_t name[] = L"";
    const SERVICE_TABLE_ENTRYW table[] = {{name, ServiceMain}, {nullptr, nullptr}};
    return ::StartServiceCtrlDispatcherW(table) ? 0 : 1;
}
