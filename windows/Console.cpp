// The console on Windows: text is kept per stream until a flush, and then goes
// out as UTF-16 to a console or as UTF-8 to a file or pipe, with "\r\n" line
// ends in both cases. A write that fails (a pipe whose reader has gone, a full
// disk) is noted with its reason, and that stream takes nothing more. The answer is read from a
// console as UTF-16, from redirected input as UTF-8.
#include "windows/Console.h"
#include "core/System.h"
#include "core/Utf8.h"

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sys {

namespace {

constexpr wchar_t kReplacement = 0xFFFD;

// UTF-16 to UTF-8; a surrogate without its partner becomes U+FFFD.
std::string ToUtf8(std::wstring_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const WideCharacter character = WideCharacterAt(text, i);
        AppendUtf8(bytes, IsSurrogate(character.codePoint) ? kReplacement : character.codePoint);
        i += character.length;
    }
    return bytes;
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

// Why a write failed, as the system tells (0: every write went out), for
// each stream. A stream whose write failed takes nothing more.
struct Failures {
    DWORD out = 0;
    DWORD err = 0;
};
Failures failures;

DWORD& FailureOf(DWORD whichStream) {
    return whichStream == STD_OUTPUT_HANDLE ? failures.out : failures.err;
}

std::wstring FailureText(DWORD error) {
    switch (error) {
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
    case ERROR_PIPE_NOT_CONNECTED:
        return L"Broken pipe";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return L"The disk is full";
    case ERROR_INVALID_HANDLE:
        return L"No such stream";
    default:
        return L"Windows error " + std::to_wstring(error);
    }
}

// A failed write's reason; never 0, so that it marks the failure.
DWORD LastWriteError() {
    const DWORD error = ::GetLastError();
    return error != 0 ? error : ERROR_WRITE_FAULT;
}

bool WriteToConsole(HANDLE console, const std::wstring& text) {
    // Moderate pieces: old consoles refuse very large writes. A piece never
    // ends between the two halves of a surrogate pair.
    constexpr std::size_t kPiece = 8192;
    std::size_t done = 0;
    while (done < text.size()) {
        std::size_t count = text.size() - done;
        if (count > kPiece) {
            count = kPiece;
            if (WideCharacterAt(text, done + count - 1).length == 2) --count;
        }
        DWORD written = 0;
        if (!::WriteConsoleW(console, text.data() + done, static_cast<DWORD>(count), &written,
                             nullptr) ||
            written == 0)
            return false;
        done += written;
    }
    return true;
}

bool WriteToFile(HANDLE file, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const std::size_t left = bytes.size() - done;
        const DWORD count = left > 0x10000000 ? 0x10000000 : static_cast<DWORD>(left);
        DWORD written = 0;
        if (!::WriteFile(file, bytes.data() + done, count, &written, nullptr) || written == 0)
            return false;
        done += written;
    }
    return true;
}

void Send(DWORD whichStream, std::wstring& pending) {
    DWORD& failure = FailureOf(whichStream);
    if (pending.empty() || failure != 0) {
        pending.clear();
        return;
    }
    const HANDLE handle = ::GetStdHandle(whichStream);
    if (Usable(handle)) {
        const std::wstring text = WithCrLf(pending);
        const bool written =
            IsConsole(handle) ? WriteToConsole(handle, text) : WriteToFile(handle, ToUtf8(text));
        if (!written) failure = LastWriteError();
    } else {
        failure = ERROR_INVALID_HANDLE; // no such stream was given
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
// A line longer than kLongestInputLine is read to its end, so that none of it
// is left for the shell to read as a command, but not kept: it is no line.
bool ReadConsoleLine(HANDLE console, std::wstring& line) {
    std::wstring text;
    bool tooLong = false;
    for (;;) {
        wchar_t unit = 0;
        DWORD read = 0;
        if (!::ReadConsoleW(console, &unit, 1, &read, nullptr)) return false;
        if (read == 0) break;
        if (unit == L'\n') {
            if (tooLong) return false;
            line = text;
            // The carriage return is the console's own line end, not typed.
            if (!line.empty() && line.back() == L'\r') line.pop_back();
            return true;
        }
        // The console's own carriage return may follow the longest line.
        if (text.size() == kLongestInputLine + 1) tooLong = true;
        if (!tooLong) text.push_back(unit);
    }
    if (tooLong) return false;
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
        if (bytes.size() == kLongestInputLine) return false;
        bytes.push_back(byte);
    }
    if (ended && bytes.empty()) return false;
    // A byte-order mark at the start of the input marks the encoding; it is
    // not part of the answer.
    static bool atStart = true;
    if (atStart && bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) bytes.erase(0, 3);
    atStart = false;
    line = Utf16FromUtf8(bytes);
    return true;
}

} // namespace

void WriteLineWithoutAllocating(std::wstring_view text) {
    const HANDLE handle = ::GetStdHandle(STD_ERROR_HANDLE);
    if (!Usable(handle)) return;
    const bool console = IsConsole(handle);
    constexpr std::size_t kPiece = 256;
    wchar_t units[kPiece];
    char bytes[kPiece];
    std::size_t done = 0;
    bool ended = false;
    while (!ended) {
        std::size_t count = 0;
        while (count + 2 <= kPiece && done < text.size()) {
            const wchar_t unit = text[done++];
            units[count] = unit;
            bytes[count] = unit < 0x80 ? static_cast<char>(unit) : '?';
            ++count;
        }
        if (done == text.size()) {
            units[count] = L'\r';
            bytes[count++] = '\r';
            units[count] = L'\n';
            bytes[count++] = '\n';
            ended = true;
        }
        DWORD written = 0;
        const bool ok =
            console
                ? ::WriteConsoleW(handle, units, static_cast<DWORD>(count), &written, nullptr) != 0
                : ::WriteFile(handle, bytes, static_cast<DWORD>(count), &written, nullptr) != 0;
        if (!ok) return;
    }
}

void WriteStdout(std::wstring_view text) {
    Buffers().out.append(text);
}

void WriteStderr(std::wstring_view text) {
    Buffers().err.append(text);
}

void WriteStdoutNative(std::string_view text) {
    Buffers().out.append(Utf16FromUtf8(text));
}

void WriteStderrNative(std::string_view text) {
    Buffers().err.append(Utf16FromUtf8(text));
}

std::wstring WideFromNative(std::string_view text) {
    return Utf16FromUtf8(text);
}

void FlushStdout() {
    Send(STD_OUTPUT_HANDLE, Buffers().out);
}

void FlushStderr() {
    Send(STD_ERROR_HANDLE, Buffers().err);
}

void FlushHeldOutput() {
    FlushStdout();
    FlushStderr();
}

std::wstring OutputFailure() {
    if (failures.out != 0) return L"standard output: " + FailureText(failures.out);
    return std::wstring();
}

bool InputIsTerminal() {
    return IsConsole(::GetStdHandle(STD_INPUT_HANDLE));
}

bool OutputIsTerminal() {
    return IsConsole(::GetStdHandle(STD_OUTPUT_HANDLE));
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

} // namespace sys
