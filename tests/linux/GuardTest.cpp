// Calls run in a child under the bound: the answer, the limit, and what the
// child keeps of ours.
#include "tests/linux/LinuxTestSupport.h"

#include "linux/Guard.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <string>

namespace {

TEST(GuardTest, TheChildsAnswerComesBackWhole) {
    const std::string large(100000, 'x');
    const lnx::BoundedAnswer answer = lnx::RunBounded([&] { return large + "end"; });
    EXPECT_TRUE(answer.answered);
    EXPECT_FALSE(answer.timedOut);
    EXPECT_EQ(answer.answer, large + "end");
    const lnx::BoundedAnswer empty = lnx::RunBounded([] { return std::string(); });
    EXPECT_TRUE(empty.answered);
    EXPECT_EQ(empty.answer, "");
}

TEST(GuardTest, AChildKeepsOnlyWhatItIsLent) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const lnx::Fd readEnd(ends[0]), writeEnd(ends[1]);
    const lnx::BoundedAnswer answer = lnx::RunBounded(
        [&] {
            const auto open = [](int fd) { return ::fcntl(fd, F_GETFD) != -1 ? '1' : '0'; };
            return std::string{open(STDIN_FILENO), open(STDOUT_FILENO), open(STDERR_FILENO),
                               open(readEnd.Get()), open(writeEnd.Get())};
        },
        {readEnd.Get()});
    EXPECT_EQ(answer.answer, "00010");
}

TEST(GuardTest, ACallThatDoesNotReturnIsLeftBehindAndItsFilesystemNotAskedAgain) {
    // The write end stays with the stuck child only: once it is killed, the
    // read end sees the end.
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const lnx::Fd readEnd(ends[0]);
    lnx::Fd writeEnd(ends[1]);
    const lnx::BoundedAnswer stuck = lnx::RunBounded(
        [&] {
            ::pause();
            return std::string("never");
        },
        {writeEnd.Get()}, 12345);
    writeEnd.Reset();
    EXPECT_FALSE(stuck.answered);
    EXPECT_TRUE(stuck.timedOut);
    pollfd item{readEnd.Get(), POLLIN, 0};
    EXPECT_EQ(::poll(&item, 1, 60000), 1);
    char byte = 0;
    EXPECT_EQ(::read(readEnd.Get(), &byte, 1), 0);
    // The same filesystem again: not tried (it would answer at once).
    const lnx::BoundedAnswer again = lnx::RunBounded([] { return std::string("1"); }, {}, 12345);
    EXPECT_TRUE(again.timedOut);
    EXPECT_FALSE(again.answered);
    // Another one is.
    EXPECT_EQ(lnx::RunBounded([] { return std::string("1"); }, {}, 54321).answer, "1");
}

TEST(GuardTest, AChildEndedBeforeItsAnswerGivesNone) {
    const lnx::BoundedAnswer answer = lnx::RunBounded([]() -> std::string { ::_exit(0); });
    EXPECT_FALSE(answer.answered);
    EXPECT_FALSE(answer.timedOut);
}

} // namespace
