// A Windows program with a window, for the end-to-end suite: it holds a file
// open, shows one top-level window and, when asked to close (WM_CLOSE), saves
// and exits as a document program would.
//
//   WindowHolder.exe --open PATH --marker MARKER
//       Opens PATH without delete sharing and shows its window; then writes
//       its process id and a line end to standard output. WM_CLOSE to the
//       window writes "saved" and a line end into MARKER and ends the program
//       with exit code 0. A hold that cannot be taken ends it at once with a
//       message on standard error and exit code 2.
#include <windows.h>

#include <string>

namespace {

std::wstring marker;

void Write(DWORD stream, const std::string& text) {
    const HANDLE handle = ::GetStdHandle(stream);
    DWORD written = 0;
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE)
        ::WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

bool Save() {
    const HANDLE file = ::CreateFileW(marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const bool ok = ::WriteFile(file, "saved\n", 6, &written, nullptr) && written == 6;
    ::CloseHandle(file);
    return ok;
}

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_CLOSE:
        if (!Save()) Write(STD_ERROR_HANDLE, "saving failed\n");
        ::DestroyWindow(window);
        return 0;
    case WM_DESTROY:
        ::PostQuitMessage(0);
        return 0;
    default:
        return ::DefWindowProcW(window, message, wParam, lParam);
    }
}

} // namespace

int wmain(int argc, wchar_t* argv[]) {
    std::wstring path;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::wstring option = argv[i];
        if (option == L"--open")
            path = argv[i + 1];
        else if (option == L"--marker")
            marker = argv[i + 1];
    }
    if (path.empty() || marker.empty()) {
        Write(STD_ERROR_HANDLE, "usage: WindowHolder.exe --open PATH --marker MARKER\n");
        return 2;
    }
    const HANDLE file =
        ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        Write(STD_ERROR_HANDLE,
              "CreateFileW failed, error " + std::to_string(::GetLastError()) + "\n");
        return 2;
    }

    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = WindowProc;
    windowClass.hInstance = ::GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"LatchsweepWindowHolder";
    const HWND window =
        ::RegisterClassW(&windowClass) == 0
            ? nullptr
            : ::CreateWindowExW(0, windowClass.lpszClassName, L"Held document", WS_OVERLAPPEDWINDOW,
                                CW_USEDEFAULT, CW_USEDEFAULT, 320, 200, nullptr, nullptr,
                                windowClass.hInstance, nullptr);
    if (window == nullptr) {
        Write(STD_ERROR_HANDLE,
              "CreateWindowExW failed, error " + std::to_string(::GetLastError()) + "\n");
        ::CloseHandle(file);
        return 2;
    }
    ::ShowWindow(window, SW_SHOW);
    Write(STD_OUTPUT_HANDLE, std::to_string(::GetCurrentProcessId()) + "\n");

    MSG message{};
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
    ::CloseHandle(file);
    return 0;
}
