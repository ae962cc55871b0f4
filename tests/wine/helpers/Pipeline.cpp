// Runs a pipeline as cmd.exe does on Windows for `LEFT | RIGHT`, for the
// end-to-end suite (Wine's cmd.exe passes a pipe's data through a file
// instead, running the commands one after the other):
//
//   Pipeline.exe FOLDER LEFT RIGHT [BESIDE]
//
// One anonymous pipe; LEFT is started with its standard output on the
// pipe's write end, RIGHT with its standard input on the read end, both in
// FOLDER and at the same time, the other streams the helper's own. BESIDE,
// when given, is started like a job in the background that inherited the
// pipeline's output: its standard output is the same write end as LEFT's.
// The helper closes its own ends, waits for LEFT and RIGHT, and exits with
// LEFT's exit code (BESIDE is not waited for).
#include <windows.h>

#include <string>

namespace {

struct ScopedHandle {
    HANDLE value = nullptr;
    explicit ScopedHandle(HANDLE h = nullptr) : value(h) {}
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;
    ~ScopedHandle() {
        if (value != nullptr && value != INVALID_HANDLE_VALUE) ::CloseHandle(value);
    }
};

// Starts the command line with the given standard handles (inheritable);
// the process handle, or null.
HANDLE Start(const std::wstring& commandLine, const wchar_t* folder, HANDLE input, HANDLE output,
             HANDLE error) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = output;
    startup.hStdError = error;
    PROCESS_INFORMATION started{};
    std::wstring line = commandLine;
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, folder,
                          &startup, &started))
        return nullptr;
    ::CloseHandle(started.hThread);
    return started.hProcess;
}

// The standard handle, made inheritable for the children.
HANDLE Inheritable(DWORD which) {
    const HANDLE handle = ::GetStdHandle(which);
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE)
        ::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    return handle;
}

} // namespace

int wmain(int argc, wchar_t* argv[]) {
    if (argc < 4 || argc > 5) return 2;
    // Each end is inherited only by the commands that use it: a reader that
    // also held the write end would never see the end of its input.
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!::CreatePipe(&readEnd, &writeEnd, nullptr, 0)) return 2;
    ScopedHandle read(readEnd), write(writeEnd);
    const HANDLE input = Inheritable(STD_INPUT_HANDLE);
    const HANDLE output = Inheritable(STD_OUTPUT_HANDLE);
    const HANDLE error = Inheritable(STD_ERROR_HANDLE);
    const wchar_t* folder = argv[1];
    // The reader first, so that it is there by the time the writer looks.
    ::SetHandleInformation(read.value, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    ScopedHandle right(Start(argv[3], folder, read.value, output, error));
    ::SetHandleInformation(read.value, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(write.value, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    ScopedHandle beside(argc == 5 ? Start(argv[4], folder, input, write.value, error) : nullptr);
    ScopedHandle left(Start(argv[2], folder, input, write.value, error));
    if (left.value == nullptr || right.value == nullptr || (argc == 5 && beside.value == nullptr))
        return 2;
    // The reader sees the end of its input once every writer has gone.
    ::CloseHandle(write.value);
    write.value = nullptr;
    ::CloseHandle(read.value);
    read.value = nullptr;
    HANDLE both[2] = {left.value, right.value};
    ::WaitForMultipleObjects(2, both, TRUE, INFINITE);
    DWORD code = 2;
    ::GetExitCodeProcess(left.value, &code);
    return static_cast<int>(code);
}
