// The console and the command line on Linux.
//
// Standard output and standard error share one lock, so that their order
// holds across the two. On a terminal each flush writes at once. Elsewhere (a
// file, a pipe) standard output keeps what was flushed until 64 KiB have come
// together, until something goes to standard error, until standard input is
// read, or until the program ends: a long report leaves in a few writes
// instead of one per line, and nothing is seen out of order.
//
// A write that fails (a full disk, a reader that closed the pipe: SIGPIPE is
// ignored, so that such a write fails with EPIPE instead of ending the
// program) is noted with its reason; from then on that stream takes nothing
// more, and the run goes on to its end.
#include "core/System.h"
#include "linux/Text.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace {

constexpr std::size_t kHeldOutputBytes = 64 * 1024;

struct OutputStream {
    int fd = -1;
    std::string pending;
    int failedErrno = 0; // the error of the write that failed; 0 while none has
};

void WritePending(OutputStream& stream) {
    std::size_t done = 0;
    while (stream.failedErrno == 0 && done < stream.pending.size()) {
        const ssize_t n =
            ::write(stream.fd, stream.pending.data() + done, stream.pending.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            stream.failedErrno = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    stream.pending.clear();
}

struct Console {
    std::mutex lock;
    OutputStream out;
    OutputStream err;
    bool holdOutput = false;
    Console() {
        ::signal(SIGPIPE, SIG_IGN);
        // A standard stream the program was started without is kept taken,
        // so that no descriptor the scan opens takes its number: read-only
        // /dev/null, on which input ends at once and every write fails.
        for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
            if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
                const int null = ::open("/dev/null", O_RDONLY);
                if (null >= 0 && null != fd) {
                    ::dup2(null, fd);
                    ::close(null);
                }
            }
        out.fd = STDOUT_FILENO;
        err.fd = STDERR_FILENO;
        holdOutput = ::isatty(STDOUT_FILENO) == 0;
        // Room for all that is held, and the line that passes the mark.
        if (holdOutput) out.pending.reserve(2 * kHeldOutputBytes);
    }
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;
    // At the end of the program, whatever is still held is written.
    ~Console() {
        std::lock_guard<std::mutex> guard(lock);
        WritePending(out);
        WritePending(err);
    }
};

Console& TheConsole() {
    static Console console;
    return console;
}

} // namespace

namespace sys {

void WriteStdout(std::wstring_view text) {
    Console& console = TheConsole();
    std::lock_guard<std::mutex> guard(console.lock);
    lnx::AppendBytesFromWide(console.out.pending, text);
}

void WriteStderr(std::wstring_view text) {
    Console& console = TheConsole();
    std::lock_guard<std::mutex> guard(console.lock);
    lnx::AppendBytesFromWide(console.err.pending, text);
}

void WriteStdoutNative(std::string_view text) {
    Console& console = TheConsole();
    std::lock_guard<std::mutex> guard(console.lock);
    console.out.pending.append(text);
}

void WriteStderrNative(std::string_view text) {
    Console& console = TheConsole();
    std::lock_guard<std::mutex> guard(console.lock);
    console.err.pending.append(text);
}

void FlushStdout() {
    Console& console = TheConsole();
    std::lock_guard<std::mutex> guard(console.lock);
    if (!console.holdOutput || console.out.pending.size() >= kHeldOutputBytes)
        WritePending(console.out);
}

void FlushStderr() {
    Console& console = TheConsole();
    std::lock_guard<std::mutex> guard(console.lock);
    // What standard output holds was written first.
    WritePending(console.out);
    WritePending(console.err);
}

void FlushHeldOutput() {
    Console& console = TheConsole();
    std::lock_guard<std::mutex> guard(console.lock);
    WritePending(console.out);
    WritePending(console.err);
}

std::wstring OutputFailure() {
    Console& console = TheConsole();
    std::lock_guard<std::mutex> guard(console.lock);
    if (console.out.failedErrno == 0) return std::wstring();
    return lnx::WideFromBytes(std::string("standard output: ") +
                              std::strerror(console.out.failedErrno));
}

bool InputIsTerminal() {
    return ::isatty(STDIN_FILENO) != 0;
}

bool OutputIsTerminal() {
    return ::isatty(STDOUT_FILENO) != 0;
}

bool ReadStdinLine(std::wstring& line) {
    {
        // A question must be seen before its answer is waited for.
        Console& console = TheConsole();
        std::lock_guard<std::mutex> guard(console.lock);
        WritePending(console.out);
    }
    // One byte at a time: what follows the line stays for the next reader.
    std::string bytes;
    bool readAny = false;
    for (;;) {
        char unit = 0;
        const ssize_t n = ::read(STDIN_FILENO, &unit, 1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        readAny = true;
        if (unit == '\n') break;
        if (bytes.size() == kLongestInputLine) return false;
        bytes.push_back(unit);
    }
    if (!readAny) return false;
    line = lnx::WideFromBytes(bytes);
    return true;
}

std::vector<std::wstring> ArgumentsFromNative(int argc, char** argv) {
    TheConsole(); // first: it takes the standard streams before anything is opened
    std::vector<std::wstring> args;
    args.reserve(argc > 0 ? static_cast<std::size_t>(argc) : 0);
    for (int i = 0; i < argc; ++i)
        args.push_back(lnx::WideFromBytes(argv[i]));
    return args;
}

std::wstring WideFromNative(std::string_view text) {
    return lnx::WideFromBytes(text);
}

} // namespace sys
