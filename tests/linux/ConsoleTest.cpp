// The console: lines read as bytes, and both streams in their order.
#include "tests/linux/LinuxTestSupport.h"

#include "core/System.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace {

using namespace lnxtest;

// Puts a pipe in place of a standard stream for the life of the object.
struct Redirected {
    int stream;
    int saved;
    int ends[2] = {-1, -1};
    explicit Redirected(int which) : stream(which), saved(::dup(which)) {
        if (::pipe(ends) != 0) return;
        ::dup2(which == STDIN_FILENO ? ends[0] : ends[1], which);
    }
    ~Redirected() {
        ::dup2(saved, stream);
        ::close(saved);
        ::close(ends[0]);
        ::close(ends[1]);
    }
};

TEST(LinuxConsole, ReadsLinesAsBytesAndALastLineWithoutLineFeed) {
    Redirected input(STDIN_FILENO);
    const std::string fed = "y\n\n yes\r\ncaf\xe9\nlast";
    ASSERT_EQ(::write(input.ends[1], fed.data(), fed.size()), static_cast<ssize_t>(fed.size()));
    ::close(input.ends[1]);
    input.ends[1] = -1;
    const std::wstring expected[] = {L"y", L"", L" yes\r", Units({'c', 'a', 'f', 0xDCE9}), L"last"};
    for (const std::wstring& line : expected) {
        std::wstring read;
        ASSERT_TRUE(sys::ReadStdinLine(read));
        EXPECT_EQ(read, line);
    }
    std::wstring read = L"unchanged";
    EXPECT_FALSE(sys::ReadStdinLine(read));
}

// Standard output and standard error on one pipe, standard input on another,
// as when both streams of a run go to one file or one reader.
TEST(LinuxConsole, BothStreamsKeepTheirOrderAndAQuestionShowsBeforeItsAnswer) {
    int output[2];
    int input[2];
    ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    const int saved[3] = {::dup(STDIN_FILENO), ::dup(STDOUT_FILENO), ::dup(STDERR_FILENO)};
    ::dup2(input[0], STDIN_FILENO);
    ::dup2(output[1], STDOUT_FILENO);
    ::dup2(output[1], STDERR_FILENO);

    const std::string prompt = "Continue? (y/N): ";
    // The reader answers once the question has arrived; a question that
    // never arrives gets no answer but the end of the input.
    std::string shown;
    std::thread reader([&] {
        char buffer[4096];
        while (shown.size() < prompt.size() ||
               shown.compare(shown.size() - prompt.size(), prompt.size(), prompt) != 0) {
            pollfd item{output[0], POLLIN, 0};
            if (::poll(&item, 1, 30000) <= 0) break;
            const ssize_t n = ::read(output[0], buffer, sizeof buffer);
            if (n <= 0) break;
            shown.append(buffer, static_cast<std::size_t>(n));
        }
        if (shown.size() >= prompt.size() &&
            shown.compare(shown.size() - prompt.size(), prompt.size(), prompt) == 0) {
            EXPECT_EQ(::write(input[1], "y\n", 2), 2);
        }
        ::close(input[1]);
    });

    sys::WriteStdout(L"Locks: ");
    sys::WriteStdout(Units({'c', 'a', 'f', 0xDCE9, ' ', 0x20AC, 0x1F600}));
    sys::WriteStdout(L"\n");
    sys::FlushStdout();
    sys::WriteStderr(L"Kill failed: Pid=1\n");
    sys::FlushStderr();
    sys::WriteStdout(L"Killing: Pid=2\n");
    sys::FlushStdout();
    sys::WriteStdout(Wide(prompt));
    sys::FlushStdout();
    std::wstring answer;
    const bool answered = sys::ReadStdinLine(answer);
    reader.join();

    for (int stream = 0; stream < 3; ++stream) {
        ::dup2(saved[stream], stream);
        ::close(saved[stream]);
    }
    ::close(input[0]);
    ::close(output[0]);
    ::close(output[1]);
    EXPECT_EQ(shown, "Locks: caf\xe9 \xe2\x82\xac\xf0\x9f\x98\x80\n"
                     "Kill failed: Pid=1\n"
                     "Killing: Pid=2\n" +
                         prompt);
    EXPECT_TRUE(answered);
    EXPECT_EQ(answer, L"y");
}

} // namespace
