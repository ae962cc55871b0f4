// The command line: options, their errors, help and version.
#include "tests/TestSupport.h"

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Runs whole command lines through the program and compares the exit code and the full text of
// both output streams. Rows of a table feed one parameterized test, each in a fresh fake world
// where the target exists and no process holds it, so a command line that is accepted and scans
// ends with nothing found. The separate tests check what a row cannot express: the shape of the
// version text, that an early stop leaves no trace of a scan, and the different reading of a slash
// under Linux rules.
struct ArgCase {
    // Without the program name: RunWith puts that in front.
    std::vector<std::wstring> args;
    // In this table 0 is a completed run or requested help, and 1 is a refused command line or a
    // missing target.
    int code;
    std::wstring out;
    std::wstring err;
};

// FakeWorldTest already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class ArgumentsTest : public FakeWorldTest, public ::testing::WithParamInterface<ArgCase> {};

TEST_P(ArgumentsTest, ExitCodeAndStreams) {
    // Added for every row, even those that never name it, so that a row's result depends on its
    // arguments alone.
    fake::AddFile(kFile);
    const ArgCase& c = GetParam();
    const RunResult run = RunWith(c.args);
    EXPECT_EQ(run.code, c.code);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
}

const std::wstring kFree = L"No locking processes found.\n";
// Also the answer to an empty second argument, as long as a target came before it.
const std::wstring kOnlyOne = L"Only one target path is allowed.\n";

// The rows pin which finding wins. Arguments are read left to right, so -x before -h is an error,
// while conflicts wait until all are read: --wait -y -h still shows help. An empty argument before
// the target is passed over, but alone it leaves no target, which prints the usage without a
// message. Limits are tested on both sides: 4294967295 and 4294967296 for --wait, 3600 and 3601
// for --gentle. A refused command line prints the usage to out; a missing path does not.
INSTANTIATE_TEST_SUITE_P(
    Table, ArgumentsTest,
    ::testing::Values(
        ArgCase{{}, 1, kUsage, L""}, ArgCase{{L"-h"}, 0, kUsage, L""},
        ArgCase{{L"--help"}, 0, kUsage, L""}, ArgCase{{L"/?"}, 0, kUsage, L""},
        ArgCase{{kFile, L"-h"}, 0, kUsage, L""},
        ArgCase{{kFile, L"-x", L"-h"}, 1, kUsage, L"Unknown option: -x\n"},
        ArgCase{{L"-x", L"-h"}, 1, kUsage, L"Unknown option: -x\n"},
        ArgCase{{L"-"}, 1, kUsage, L"Unknown option: -\n"},
        ArgCase{{L"/"}, 1, kUsage, L"Unknown option: /\n"},
        ArgCase{{L"--"}, 1, kUsage, L"Unknown option: --\n"},
        ArgCase{{L"-?"}, 1, kUsage, L"Unknown option: -?\n"},
        ArgCase{{L"--list=x", kFile}, 1, kUsage, L"Unknown option: --list=x\n"},
        ArgCase{{L"--HELP"}, 1, kUsage, L"Unknown option: --HELP\n"},
        ArgCase{{kFile, L"-L"}, 1, kUsage, L"Unknown option: -L\n"},
        ArgCase{{L"/tmp/x"}, 1, kUsage, L"Unknown option: /tmp/x\n"},
        ArgCase{{kFile, L"C:\\other"}, 1, kUsage, kOnlyOne},
        ArgCase{{kFile, L""}, 1, kUsage, kOnlyOne}, ArgCase{{L"", kFile}, 0, kFree, L""},
        ArgCase{{L""}, 1, kUsage, L""}, ArgCase{{L"-l", L"-y"}, 1, kUsage, L""},
        ArgCase{{L"-l", kFile, L"--list", L"-y", L"--yes"}, 0, kFree, L""},
        ArgCase{
            {L"C:\\Data\\missing.txt"}, 1, L"", L"Path does not exist: C:\\Data\\missing.txt\n"},
        ArgCase{{L"missing.txt", L"-l"}, 1, L"", L"Path does not exist: missing.txt\n"},
        ArgCase{{kFile}, 0, kFree, L""},
        ArgCase{{L"--json", L"-x", kFile}, 1, kUsage, L"Unknown option: -x\n"},
        ArgCase{{L"--json", L"C:\\Data\\missing.txt"},
                1,
                L"",
                L"Path does not exist: C:\\Data\\missing.txt\n"},
        ArgCase{{L"--Version"}, 1, kUsage, L"Unknown option: --Version\n"},
        ArgCase{{L"-x", L"--version"}, 1, kUsage, L"Unknown option: -x\n"},
        // Waiting.
        ArgCase{{kFile, L"--wait"}, 0, kFree, L""},
        ArgCase{{L"--wait=0", kFile, L"--list"}, 0, kFree, L""},
        ArgCase{{kFile, L"--wait=4294967295"}, 0, kFree, L""},
        ArgCase{{kFile, L"--wait=4294967296"},
                1,
                kUsage,
                L"Invalid number of seconds: --wait=4294967296\n"},
        ArgCase{{kFile, L"--wait="}, 1, kUsage, L"Invalid number of seconds: --wait=\n"},
        ArgCase{{kFile, L"--wait=-1"}, 1, kUsage, L"Invalid number of seconds: --wait=-1\n"},
        ArgCase{{kFile, L"--wait=1.5"}, 1, kUsage, L"Invalid number of seconds: --wait=1.5\n"},
        ArgCase{{kFile, L"--wait= 5"}, 1, kUsage, L"Invalid number of seconds: --wait= 5\n"},
        ArgCase{{kFile, L"--waiting"}, 1, kUsage, L"Unknown option: --waiting\n"},
        ArgCase{{kFile, L"--WAIT"}, 1, kUsage, L"Unknown option: --WAIT\n"},
        ArgCase{{kFile, L"--wait", L"-y"}, 1, kUsage, L"Cannot combine --wait with -y\n"},
        ArgCase{{L"--yes", L"--wait=5", kFile}, 1, kUsage, L"Cannot combine --wait=5 with --yes\n"},
        ArgCase{{L"--wait", L"-y", L"-h"}, 0, kUsage, L""},
        ArgCase{{L"--wait", L"-y", L"-x"}, 1, kUsage, L"Unknown option: -x\n"},
        // Asking first.
        ArgCase{{kFile, L"--gentle"}, 0, kFree, L""}, ArgCase{{L"-g", kFile, L"-y"}, 0, kFree, L""},
        ArgCase{{kFile, L"--gentle=0", L"--gentle=3600"}, 0, kFree, L""},
        ArgCase{
            {kFile, L"--gentle=3601"}, 1, kUsage, L"Invalid number of seconds: --gentle=3601\n"},
        ArgCase{
            {kFile, L"--gentle=soon"}, 1, kUsage, L"Invalid number of seconds: --gentle=soon\n"},
        ArgCase{{kFile, L"--gentle="}, 1, kUsage, L"Invalid number of seconds: --gentle=\n"},
        ArgCase{{kFile, L"-g=5"}, 1, kUsage, L"Unknown option: -g=5\n"},
        ArgCase{{kFile, L"--gentler"}, 1, kUsage, L"Unknown option: --gentler\n"},
        ArgCase{{kFile, L"--wait", L"-g"}, 1, kUsage, L"Cannot combine --wait with -g\n"},
        ArgCase{{L"--gentle=5", L"--wait=5", kFile},
                1,
                kUsage,
                L"Cannot combine --wait=5 with --gentle=5\n"},
        // The document is written without a question: asking first needs --yes.
        ArgCase{{kFile, L"--gentle", L"--json"},
                1,
                kUsage,
                L"Cannot combine --gentle with --json without --yes\n"},
        ArgCase{{L"--json", L"-g=", kFile}, 1, kUsage, L"Unknown option: -g=\n"},
        ArgCase{{L"--json", L"--gentle=3", kFile, L"-l"},
                1,
                kUsage,
                L"Cannot combine --gentle=3 with --json without --yes\n"},
        // Typed text is quoted as names are.
        ArgCase{{kFile, L"-\x1b[2J"}, 1, kUsage, L"Unknown option: $'-\\x1b[2J'\n"},
        ArgCase{
            {L"C:\\Data\\gone\r"}, 1, L"", L"Path does not exist: $'C:\\\\Data\\\\gone\\x0d'\n"}));

TEST_F(FakeWorldTest, VersionNamesTheProgramAndStopsAtOnce) {
    fake::AddFile(kFile);
    const RunResult alone = RunWith({L"--version"});
    EXPECT_EQ(alone.code, 0);
    EXPECT_EQ(alone.err, L"");
    // Fatal on failure, because substr(11) below skips the 11 characters of this prefix and throws
    // on a shorter text.
    ASSERT_EQ(alone.out.rfind(L"Latchsweep ", 0), 0u) << alone.out;
    // A version of dotted numbers, and one line.
    const std::wstring version = alone.out.substr(11);
    // The first character that is neither digit nor dot must be the last one: for "1.2\n" that is
    // index 3 of 4 characters. A second line or a suffix would be found earlier.
    EXPECT_EQ(version.find_first_not_of(L"0123456789."), version.size() - 1);
    EXPECT_EQ(version.back(), L'\n');
    // Digits alone would pass the check above, so a dot is asked for separately.
    EXPECT_NE(version.find(L'.'), std::wstring::npos);
    // Whatever follows is not read, and nothing is scanned.
    EXPECT_EQ(RunWith({kFile, L"--version", L"-x", L"extra"}).out, alone.out);
    // Covers both runs, since RunWith clears only the two output texts between them.
    EXPECT_TRUE(world.offeredSizes.empty());
}

TEST_F(FakeWorldTest, CommandLineErrorsScanNothing) {
    fake::AddFile(kFile);
    // The vector type is spelled out because nested braces alone give the loop nothing to deduce.
    // The results are dropped, as only what the runs leave in the world matters here.
    for (const auto& args : {std::vector<std::wstring>{kFile, L"-x"},
                             std::vector<std::wstring>{kFile, L"-h"}, std::vector<std::wstring>{}})
        RunWith(args);
    EXPECT_TRUE(world.offeredSizes.empty());
}

// A leading slash starts a path here, while a dash still starts an option.
TEST_F(FakeWorldTest, LinuxArgumentRules) {
    fake::UseLinuxRules();
    // Help in the table above, but a target here. No such file was added, so the path error proves
    // how it was read.
    RunResult run = RunWith({L"/?"});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err, L"Path does not exist: /?\n");
    run = RunWith({L"-x"});
    EXPECT_EQ(run.err, L"Unknown option: -x\n");
    // The leading line break ties the match to a whole line, with the program name in lower case
    // and without .exe, unlike in kUsage.
    EXPECT_NE(run.out.find(L"\n  latchsweep <file_or_folder_path> [--list|-l] [--yes|-y]\n"),
              std::wstring::npos);
}

} // namespace
