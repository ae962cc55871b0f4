// The operating-system operations on Windows: each os:: call hands its
// arguments to the Windows API function of the same name. Two places have
// logic of their own. Long paths: the file calls get them in the "\\?\"
// form, and a final path that the system call cannot report for its length is
// read from the handle's object name. The console: text is kept per stream
// until a flush, and then goes out as UTF-16 to a console or as UTF-8 to a
// file or pipe, with "\r\n" line ends in both cases.
#include "os/Os.h"
#include "os/Utf8.h"

#include <windows.h>

#include <psapi.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace os {

namespace {

HANDLE ToNative(Handle handle) {
    return reinterpret_cast<HANDLE>(handle);
}
Handle FromNative(HANDLE handle) {
    return reinterpret_cast<Handle>(handle);
}

using NtQuerySystemInformationFunction = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);

// ntdll exports these calls, but not every toolchain's headers and import
// libraries offer them, so each is looked up once at run time.
template <typename Function> Function FindNtdllFunction(const char* name) {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    if (ntdll == nullptr) return nullptr;
    const FARPROC found = ::GetProcAddress(ntdll, name);
    if (found == nullptr) return nullptr;
    Function function = nullptr;
    static_assert(sizeof function == sizeof found, "function pointers differ in size");
    std::memcpy(&function, &found, sizeof function);
    return function;
}

constexpr Status kStatusNotImplemented = 0xC0000002;

// ---- Long paths ----

// Without the "\\?\" form, the file calls refuse paths of MAX_PATH units or
// more unless the process has opted into long paths. The paths the program
// hands them come from GetFullPathNameW or from a handle's final path:
// absolute and normalized already, so the prefix changes nothing else.
std::wstring ForFileCalls(const wchar_t* path) {
    const std::wstring_view text(path);
    if (text.size() < MAX_PATH) return std::wstring(text);
    const bool drive =
        text.size() >= 3 &&
        ((text[0] >= L'A' && text[0] <= L'Z') || (text[0] >= L'a' && text[0] <= L'z')) &&
        text[1] == L':' && text[2] == L'\\';
    if (drive) return L"\\\\?\\" + std::wstring(text);
    const bool share = text.size() >= 3 && text[0] == L'\\' && text[1] == L'\\' &&
                       text[2] != L'?' && text[2] != L'.' && text[2] != L'\\';
    if (share) return L"\\\\?\\UNC\\" + std::wstring(text.substr(2));
    return std::wstring(text);
}

using NtQueryObjectFunction = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
constexpr ULONG kObjectNameInformation = 1;

// OBJECT_NAME_INFORMATION: a UNICODE_STRING, its units following it.
struct ObjectName {
    USHORT Length; // bytes
    USHORT MaximumLength;
    PWSTR Buffer;
};

// The final path of a file handle in the form GetFinalPathNameByHandleW gives
// with flags 0, read from the handle's object name. Wine's
// GetFinalPathNameByHandleW reads that name into room for MAX_PATH units and
// fails with ERROR_MORE_DATA on a longer one; the name itself, "\??\X:\..."
// on Wine, holds up to 32767 units. Windows names files "\Device\...", a form
// left to GetFinalPathNameByHandleW, which reads long paths there itself.
bool ReadFinalPathFromObjectName(HANDLE file, std::wstring& path) {
    static const NtQueryObjectFunction query =
        FindNtdllFunction<NtQueryObjectFunction>("NtQueryObject");
    if (query == nullptr) return false;
    // Room for the longest name, 32767 units, and its terminator.
    std::vector<std::uint64_t> room((sizeof(ObjectName) + 0x10000 + 2 + 7) / 8);
    ULONG returned = 0;
    if (query(file, kObjectNameInformation, room.data(),
              static_cast<ULONG>(room.size() * sizeof(std::uint64_t)), &returned) != 0)
        return false;
    ObjectName name{};
    std::memcpy(&name, room.data(), sizeof name);
    if (name.Buffer == nullptr) return false;
    const std::wstring_view text(name.Buffer, name.Length / sizeof(wchar_t));
    if (text.size() <= 4 || text.substr(0, 4) != L"\\??\\") return false;
    path = L"\\\\?\\" + std::wstring(text.substr(4));
    return true;
}

// The Windows convention: with too small a buffer, the needed length with the
// terminator; otherwise the units written without it.
std::uint32_t CopyOut(const std::wstring& text, wchar_t* buffer, std::uint32_t length) {
    if (buffer == nullptr || length < text.size() + 1)
        return static_cast<std::uint32_t>(text.size() + 1);
    std::memcpy(buffer, text.data(), text.size() * sizeof(wchar_t));
    buffer[text.size()] = L'\0';
    return static_cast<std::uint32_t>(text.size());
}

// ---- Console ----

constexpr wchar_t kReplacement = 0xFFFD;

bool IsHighSurrogate(wchar_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool IsLowSurrogate(wchar_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// UTF-16 to UTF-8; a surrogate without its partner becomes U+FFFD.
std::string ToUtf8(std::wstring_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const wchar_t unit = text[i];
        if (IsHighSurrogate(unit) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
            const std::uint32_t high = static_cast<std::uint32_t>(unit) - 0xD800;
            const std::uint32_t low = static_cast<std::uint32_t>(text[i + 1]) - 0xDC00;
            AppendUtf8(bytes, 0x10000 + (high << 10) + low);
            ++i;
        } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
            AppendUtf8(bytes, kReplacement);
        } else {
            AppendUtf8(bytes, static_cast<std::uint32_t>(unit));
        }
    }
    return bytes;
}

void AppendUtf16(std::wstring& text, std::uint32_t codePoint) {
    if (codePoint < 0x10000) {
        text.push_back(static_cast<wchar_t>(codePoint));
    } else {
        codePoint -= 0x10000;
        text.push_back(static_cast<wchar_t>(0xD800 + (codePoint >> 10)));
        text.push_back(static_cast<wchar_t>(0xDC00 + (codePoint & 0x3FF)));
    }
}

// UTF-8 to UTF-16. Each maximal ill-formed sequence (a stray continuation
// byte, a lead byte whose sequence breaks off, an overlong form, a surrogate,
// a value above U+10FFFF) becomes one U+FFFD.
std::wstring FromUtf8(std::string_view bytes) {
    std::wstring text;
    text.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const Utf8Sequence sequence = DecodeUtf8(bytes, i);
        if (sequence.valid)
            AppendUtf16(text, static_cast<std::uint32_t>(sequence.codePoint));
        else
            text.push_back(kReplacement);
        i += sequence.length;
    }
    return text;
}

// Text with "\n" line ends, as it leaves: "\r\n".
std::wstring WithCrLf(std::wstring_view text) {
    std::wstring out;
    out.reserve(text.size() + text.size() / 16);
    for (const wchar_t unit : text) {
        if (unit == L'\n') out.push_back(L'\r');
        out.push_back(unit);
    }
    return out;
}

bool IsConsole(HANDLE handle) {
    DWORD mode = 0;
    return ::GetConsoleMode(handle, &mode) != 0;
}

bool Usable(HANDLE handle) {
    return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

void WriteToConsole(HANDLE console, const std::wstring& text) {
    // Moderate pieces: old consoles refuse very large writes. A piece never
    // ends between the two halves of a surrogate pair.
    constexpr std::size_t kPiece = 8192;
    std::size_t done = 0;
    while (done < text.size()) {
        std::size_t count = text.size() - done;
        if (count > kPiece) {
            count = kPiece;
            if (IsHighSurrogate(text[done + count - 1])) --count;
        }
        DWORD written = 0;
        if (!::WriteConsoleW(console, text.data() + done, static_cast<DWORD>(count), &written,
                             nullptr) ||
            written == 0)
            return;
        done += written;
    }
}

void WriteToFile(HANDLE file, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const std::size_t left = bytes.size() - done;
        const DWORD count = left > 0x10000000 ? 0x10000000 : static_cast<DWORD>(left);
        DWORD written = 0;
        if (!::WriteFile(file, bytes.data() + done, count, &written, nullptr) || written == 0)
            return;
        done += written;
    }
}

void Send(DWORD whichStream, std::wstring& pending) {
    if (pending.empty()) return;
    const HANDLE handle = ::GetStdHandle(whichStream);
    if (Usable(handle)) {
        const std::wstring text = WithCrLf(pending);
        if (IsConsole(handle))
            WriteToConsole(handle, text);
        else
            WriteToFile(handle, ToUtf8(text));
    }
    pending.clear();
}

// Text written but not yet flushed, one buffer per stream. Whatever is left
// at exit is sent then.
struct ConsoleBuffers {
    std::wstring out;
    std::wstring err;
    ConsoleBuffers() = default;
    ConsoleBuffers(const ConsoleBuffers&) = delete;
    ConsoleBuffers& operator=(const ConsoleBuffers&) = delete;
    ~ConsoleBuffers() {
        Send(STD_OUTPUT_HANDLE, out);
        Send(STD_ERROR_HANDLE, err);
    }
};

ConsoleBuffers& Buffers() {
    static ConsoleBuffers buffers;
    return buffers;
}

constexpr wchar_t kEndOfInputMark = 0x1A; // Ctrl+Z typed at a console

// One line from a console, which delivers it whole and ends it with "\r\n".
bool ReadConsoleLine(HANDLE console, std::wstring& line) {
    std::wstring text;
    for (;;) {
        wchar_t unit = 0;
        DWORD read = 0;
        if (!::ReadConsoleW(console, &unit, 1, &read, nullptr)) return false;
        if (read == 0) break;
        if (unit == L'\n') {
            line = text;
            // The carriage return is the console's own line end, not typed.
            if (!line.empty() && line.back() == L'\r') line.pop_back();
            return true;
        }
        text.push_back(unit);
    }
    if (text.empty()) return false;
    line = text;
    return true;
}

// One line of UTF-8 bytes from a file or pipe, read byte by byte so that no
// input past the line is consumed.
bool ReadRedirectedLine(HANDLE input, std::wstring& line) {
    std::string bytes;
    bool ended = false;
    for (;;) {
        char byte = 0;
        DWORD read = 0;
        if (!::ReadFile(input, &byte, 1, &read, nullptr)) {
            // A pipe whose writer has gone is the end of the input.
            if (::GetLastError() != ERROR_BROKEN_PIPE) return false;
            ended = true;
            break;
        }
        if (read == 0) {
            ended = true;
            break;
        }
        if (byte == '\n') break;
        bytes.push_back(byte);
    }
    if (ended && bytes.empty()) return false;
    // A byte-order mark at the start of the input marks the encoding; it is
    // not part of the answer.
    static bool atStart = true;
    if (atStart && bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) bytes.erase(0, 3);
    atStart = false;
    line = FromUtf8(bytes);
    return true;
}

} // namespace

const PlatformFacts& Platform() {
    static const PlatformFacts facts{L'\\', true, true, L"Latchsweep.exe", true, false};
    return facts;
}

Status NtQuerySystemInformation(std::uint32_t infoClass, void* buffer, std::uint32_t length,
                                std::uint32_t* returnLength) {
    static const NtQuerySystemInformationFunction query =
        FindNtdllFunction<NtQuerySystemInformationFunction>("NtQuerySystemInformation");
    if (query == nullptr) return kStatusNotImplemented;
    ULONG returned = 0;
    const LONG status = query(infoClass, buffer, length, &returned);
    if (returnLength != nullptr) *returnLength = returned;
    return static_cast<Status>(status);
}

Handle OpenProcess(std::uint32_t access, bool inheritHandle, Pid pid) {
    return FromNative(::OpenProcess(access, inheritHandle ? TRUE : FALSE, pid));
}

Handle GetCurrentProcess() {
    return FromNative(::GetCurrentProcess());
}

Pid GetCurrentProcessId() {
    return ::GetCurrentProcessId();
}

bool K32EnumProcesses(Pid* pids, std::uint32_t bytes, std::uint32_t* bytesReturned) {
    std::vector<DWORD> ids(bytes / sizeof(DWORD));
    DWORD returned = 0;
    const bool ok = ::K32EnumProcesses(ids.data(), static_cast<DWORD>(ids.size() * sizeof(DWORD)),
                                       &returned) != 0;
    if (ok) {
        const std::size_t count = returned / sizeof(DWORD);
        for (std::size_t i = 0; i < count && i < ids.size(); ++i)
            pids[i] = ids[i];
    }
    if (bytesReturned != nullptr) *bytesReturned = returned;
    return ok;
}

bool GetProcessTimes(Handle process, std::uint64_t* creationTime, std::uint64_t* exitTime,
                     std::uint64_t* kernelTime, std::uint64_t* userTime) {
    FILETIME times[4] = {};
    if (!::GetProcessTimes(ToNative(process), &times[0], &times[1], &times[2], &times[3]))
        return false;
    std::uint64_t* const targets[4] = {creationTime, exitTime, kernelTime, userTime};
    for (int i = 0; i < 4; ++i)
        if (targets[i] != nullptr)
            *targets[i] = (static_cast<std::uint64_t>(times[i].dwHighDateTime) << 32) |
                          times[i].dwLowDateTime;
    return true;
}

bool TerminateProcess(Handle process, std::uint32_t exitCode) {
    return ::TerminateProcess(ToNative(process), exitCode) != 0;
}

std::uint32_t WaitForSingleObject(Handle object, std::uint32_t milliseconds) {
    return ::WaitForSingleObject(ToNative(object), milliseconds);
}

bool CloseHandle(Handle object) {
    return ::CloseHandle(ToNative(object)) != 0;
}

bool DuplicateHandle(Handle sourceProcess, Handle sourceHandle, Handle targetProcess,
                     Handle* targetHandle, std::uint32_t desiredAccess, bool inheritHandle,
                     std::uint32_t options) {
    HANDLE copy = nullptr;
    const bool ok =
        ::DuplicateHandle(ToNative(sourceProcess), ToNative(sourceHandle), ToNative(targetProcess),
                          &copy, desiredAccess, inheritHandle ? TRUE : FALSE, options) != 0;
    if (targetHandle != nullptr) *targetHandle = ok ? FromNative(copy) : 0;
    return ok;
}

std::uint32_t GetFileType(Handle file) {
    return ::GetFileType(ToNative(file));
}

std::uint32_t GetFinalPathNameByHandleW(Handle file, wchar_t* buffer, std::uint32_t length,
                                        std::uint32_t flags) {
    const DWORD units = ::GetFinalPathNameByHandleW(ToNative(file), buffer, length, flags);
    if (units != 0 || flags != 0 || ::GetLastError() != ERROR_MORE_DATA) return units;
    std::wstring path;
    if (!ReadFinalPathFromObjectName(ToNative(file), path)) return 0;
    return CopyOut(path, buffer, length);
}

std::uint32_t GetFullPathNameW(const wchar_t* path, std::uint32_t length, wchar_t* buffer) {
    return ::GetFullPathNameW(path, length, buffer, nullptr);
}

std::uint32_t GetFileAttributesW(const wchar_t* path) {
    return ::GetFileAttributesW(ForFileCalls(path).c_str());
}

Handle CreateFileW(const wchar_t* path, std::uint32_t desiredAccess, std::uint32_t shareMode,
                   std::uint32_t creationDisposition, std::uint32_t flags) {
    const HANDLE file = ::CreateFileW(ForFileCalls(path).c_str(), desiredAccess, shareMode, nullptr,
                                      creationDisposition, flags, nullptr);
    return file == INVALID_HANDLE_VALUE ? 0 : FromNative(file);
}

bool QueryFullProcessImageNameW(Handle process, std::uint32_t flags, wchar_t* buffer,
                                std::uint32_t* size) {
    DWORD units = *size;
    const bool ok = ::QueryFullProcessImageNameW(ToNative(process), flags, buffer, &units) != 0;
    *size = units;
    return ok;
}

bool OpenProcessToken(Handle process, std::uint32_t access, Handle* token) {
    HANDLE opened = nullptr;
    const bool ok = ::OpenProcessToken(ToNative(process), access, &opened) != 0;
    *token = ok ? FromNative(opened) : 0;
    return ok;
}

bool GetTokenInformation(Handle token, std::uint32_t infoClass, void* buffer, std::uint32_t length,
                         std::uint32_t* returnLength) {
    DWORD returned = 0;
    const bool ok =
        ::GetTokenInformation(ToNative(token), static_cast<TOKEN_INFORMATION_CLASS>(infoClass),
                              buffer, length, &returned) != 0;
    if (returnLength != nullptr) *returnLength = returned;
    return ok;
}

bool LookupAccountSidW(const wchar_t* systemName, const void* sid, wchar_t* name,
                       std::uint32_t* nameLength, wchar_t* domain, std::uint32_t* domainLength,
                       std::uint32_t* sidUse) {
    DWORD nameUnits = *nameLength;
    DWORD domainUnits = *domainLength;
    SID_NAME_USE use = SidTypeUnknown;
    const bool ok = ::LookupAccountSidW(systemName, const_cast<void*>(sid), name, &nameUnits,
                                        domain, &domainUnits, &use) != 0;
    *nameLength = nameUnits;
    *domainLength = domainUnits;
    if (sidUse != nullptr) *sidUse = static_cast<std::uint32_t>(use);
    return ok;
}

bool K32EnumProcessModules(Handle process, Module* modules, std::uint32_t bytes,
                           std::uint32_t* bytesNeeded) {
    std::vector<HMODULE> found(bytes / sizeof(HMODULE));
    DWORD needed = 0;
    const bool ok =
        ::K32EnumProcessModules(ToNative(process), found.data(),
                                static_cast<DWORD>(found.size() * sizeof(HMODULE)), &needed) != 0;
    if (ok) {
        const std::size_t count = needed / sizeof(HMODULE);
        for (std::size_t i = 0; i < count && i < found.size(); ++i)
            modules[i] = reinterpret_cast<Module>(found[i]);
    }
    if (bytesNeeded != nullptr) *bytesNeeded = needed;
    return ok;
}

std::uint32_t K32GetModuleFileNameExW(Handle process, Module module, wchar_t* buffer,
                                      std::uint32_t size) {
    return ::K32GetModuleFileNameExW(ToNative(process), reinterpret_cast<HMODULE>(module), buffer,
                                     size);
}

void WriteStdout(std::wstring_view text) {
    Buffers().out.append(text);
}

void WriteStderr(std::wstring_view text) {
    Buffers().err.append(text);
}

void FlushStdout() {
    Send(STD_OUTPUT_HANDLE, Buffers().out);
}

void FlushStderr() {
    Send(STD_ERROR_HANDLE, Buffers().err);
}

bool ReadStdinLine(std::wstring& line) {
    const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    if (!Usable(input)) return false;
    if (!IsConsole(input)) return ReadRedirectedLine(input, line);
    std::wstring read;
    if (!ReadConsoleLine(input, read)) return false;
    // Ctrl+Z at the start of a console line ends the input.
    if (!read.empty() && read.front() == kEndOfInputMark) return false;
    line = read;
    return true;
}

} // namespace os
