// The command line, the report, confirmation, termination and the second scan.
#include "tests/TestSupport.h"

#include <cstdint>

namespace {

// One row of the command-line table: the arguments without the program name, then the exit code
// and the complete text of each stream. The texts are compared whole, so an empty `err` asserts
// that nothing at all was written there.
struct ArgCase {
    std::vector<std::wstring> args;
    int code;
    std::wstring out;
    std::wstring err;
};

class ArgumentsTest : public FakeWorldTest, public ::testing::WithParamInterface<ArgCase> {};

TEST_P(ArgumentsTest, ExitCodeAndStreams) {
    // The file exists but no process holds it, so an accepted command line ends in `kFree` with
    // code 0, and a refused one cannot be failing for want of the file.
    fake::AddFile(kFile);
    const ArgCase& c = GetParam();
    const RunResult run = RunWith(c.args);
    EXPECT_EQ(run.code, c.code);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
}

// Goes to standard output with code 0, as finding nobody is a success.
const std::wstring kFree = L"No locking processes found.\n";
// Goes to standard error, while the usage text goes to standard output with code 1.
const std::wstring kOnlyOne = L"Only one target path is allowed.\n";

// Arguments are read left to right and the first unknown option or `-h` decides: `-x -h` is an
// error. Conflicts wait until the whole line is read, so `--wait -y -h` still prints help with
// code 0; their message names the wait option first in either order. An empty argument before the
// path is passed over, but after it counts as a second path. Limits are inclusive: `--wait` takes
// 4294967295 and refuses 4294967296, `--gentle` takes 3600 and refuses 3601. A missing path gives
// code 1 without the usage text.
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
                L"Cannot combine --wait=5 with --gentle=5\n"}));

// The number itself is not pinned, only its shape, so a new release does not break the test.
TEST_F(FakeWorldTest, VersionNamesTheProgramAndStopsAtOnce) {
    fake::AddFile(kFile);
    const RunResult alone = RunWith({L"--version"});
    EXPECT_EQ(alone.code, 0);
    EXPECT_EQ(alone.err, L"");
    // This must be an ASSERT: the prefix is 11 units long, and `substr(11)` below throws on a
    // shorter string.
    ASSERT_EQ(alone.out.rfind(L"Latchsweep ", 0), 0u) << alone.out;
    // A version of dotted numbers, and one line.
    const std::wstring version = alone.out.substr(11);
    // The first character that is neither digit nor dot has to be the last one. For "1.2\n" that
    // is position 3 of 4 units; a second line or a suffix such as "-beta" would be found earlier.
    EXPECT_EQ(version.find_first_not_of(L"0123456789."), version.size() - 1);
    EXPECT_EQ(version.back(), L'\n');
    EXPECT_NE(version.find(L'.'), std::wstring::npos);
    // Whatever follows is not read, and nothing is scanned.
    EXPECT_EQ(RunWith({kFile, L"--version", L"-x", L"extra"}).out, alone.out);
    // Covers both runs above, since the record of what was asked builds up in the same world.
    EXPECT_TRUE(world.offeredSizes.empty());
}

// Three command lines that must stop before the snapshot: an unknown option, help after a valid
// path, and no arguments. The file exists, so the first two would have a target to scan if parsing
// let them through.
TEST_F(FakeWorldTest, CommandLineErrorsScanNothing) {
    fake::AddFile(kFile);
    // The vector type is spelled out in each element because a loop over a braced list needs them
    // all to have one type; the last one is an empty command line.
    for (const auto& args : {std::vector<std::wstring>{kFile, L"-x"},
                             std::vector<std::wstring>{kFile, L"-h"}, std::vector<std::wstring>{}})
        RunWith(args);
    EXPECT_TRUE(world.offeredSizes.empty());
}

// Where the separator is a slash, a leading slash starts a path. So `/?`, which is help under the
// default rules, is looked up here as a file and reported missing, while a dash still starts an
// option.
TEST_F(FakeWorldTest, LinuxArgumentRules) {
    fake::UseLinuxRules();
    RunResult run = RunWith({L"/?"});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err, L"Path does not exist: /?\n");
    run = RunWith({L"-x"});
    EXPECT_EQ(run.err, L"Unknown option: -x\n");
    // Only this line of the usage is looked for, from line start to line end; it shows the program
    // name in lower case and without an extension.
    EXPECT_NE(run.out.find(L"\n  latchsweep <file_or_folder_path> [--list|-l] [--yes|-y]\n"),
              std::wstring::npos);
}

// A process as a scan would deliver it and the exact text it must print.
struct ReportCase {
    LockingProcess process;
    std::wstring lines;
};

class ReportTest : public FakeWorldTest, public ::testing::WithParamInterface<ReportCase> {};

// Calls the printer directly, with no scan. `world.out` holds only flushed text, so a report left
// in the buffer fails here too.
TEST_P(ReportTest, Lines) {
    PrintProcesses({GetParam().process});
    EXPECT_EQ(world.out, GetParam().lines);
}

// The name is what follows the last separator of either kind: `C:\x/y/tool.exe` gives `tool.exe`,
// and a path without separators is the name itself. A path ending in a separator leaves no name,
// so `<unknown>` is printed but the Exe line stays; an empty path drops that line. The account is
// printed as it stands, even with an empty domain, and the largest pid must not turn negative.
INSTANTIATE_TEST_SUITE_P(
    Table, ReportTest,
    ::testing::Values(
        ReportCase{{7, L"C:\\Apps\\ed.exe", L"HOST\\me", {L"C:\\a", L"C:\\b", L"C:\\c"}},
                   L"Pid=7 Name=ed.exe User=HOST\\me\n  Exe: C:\\Apps\\ed.exe\n"
                   L"  Locks: C:\\a\n  Locks: C:\\b\n  Locks: C:\\c\n"},
        ReportCase{{8, L"C:\\x/y/tool.exe", L"H\\u", {L"C:\\a"}},
                   L"Pid=8 Name=tool.exe User=H\\u\n  Exe: C:\\x/y/tool.exe\n  Locks: C:\\a\n"},
        ReportCase{{9, L"", L"", {L"C:\\a"}},
                   L"Pid=9 Name=<unknown> User=<unknown>\n  Locks: C:\\a\n"},
        ReportCase{{10, L"C:\\dir\\", L"", {L"C:\\a"}},
                   L"Pid=10 Name=<unknown> User=<unknown>\n  Exe: C:\\dir\\\n  Locks: C:\\a\n"},
        ReportCase{{4294967295u, L"tool.exe", L"\\u", {L"C:\\a"}},
                   L"Pid=4294967295 Name=tool.exe User=\\u\n  Exe: tool.exe\n  Locks: C:\\a\n"}));

// A folder held through many paths goes out in blocks: every line whole and
// in order, a path longer than a block among them, nothing left unflushed.
TEST_F(FakeWorldTest, ALongReportIsWrittenWholeAndFlushed) {
    LockingProcess holder{21, L"C:\\Apps\\ed.exe", L"HOST\\me", {}};
    std::wstring expected = L"Pid=21 Name=ed.exe User=HOST\\me\n  Exe: C:\\Apps\\ed.exe\n";
    for (int i = 0; i < 5000; ++i) {
        holder.lockedPaths.push_back(L"C:\\Data\\file-" + std::to_wstring(i) + L".txt");
        // The long path goes in after number 2500, so that ordinary lines stand both before and
        // after it and a block boundary that loses or reorders text would show.
        if (i == 2500) holder.lockedPaths.push_back(L"C:\\Data\\" + std::wstring(70000, L'x'));
    }
    // Built from the holder's own list, so the expected order includes the long path where it was
    // inserted.
    for (const std::wstring& path : holder.lockedPaths)
        expected += L"  Locks: " + path + L"\n";
    // A second, small record shows that the printer carries on correctly after the long one.
    const LockingProcess other{22, L"", L"", {L"C:\\Data\\last.txt"}};
    expected += L"Pid=22 Name=<unknown> User=<unknown>\n  Locks: C:\\Data\\last.txt\n";
    PrintProcesses({holder, other});
    // A plain comparison instead of EXPECT_EQ: the texts run to over 200,000 units, and a failure
    // should print their sizes rather than the texts.
    EXPECT_TRUE(world.out == expected)
        << "written " << world.out.size() << " units of " << expected.size();
    EXPECT_TRUE(world.outPending.empty());
}

// What is typed, line ends included, and whether it counts as consent.
struct AnswerCase {
    std::wstring input;
    bool agreed;
};

class AnswerTest : public FakeWorldTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(AnswerTest, Confirm) {
    world.input = GetParam().input;
    // The count only feeds the prompt. PrintToString makes control characters in a failing input
    // visible.
    EXPECT_EQ(ConfirmEnding(3), GetParam().agreed)
        << "input: " << ::testing::PrintToString(GetParam().input);
    // The prompt is the same for each answer and ends without a line break, as the reply is typed
    // behind it.
    EXPECT_EQ(world.out, L"\nAbout to kill 3 processes to unlock.\nContinue? (y/N): ");
}

// Only `y` and `yes` agree, in lower or upper case, with spaces, tabs and a carriage return
// trimmed around them. Just the first line counts, so "n\ny\n" refuses; "yes" cut off by the end
// of input agrees, while no input at all refuses. Vertical tab, form feed and the no-break space
// are not trimmed, and the full-width Y (U+FF39) is not taken for a Y, so anything unusual falls
// on the side of ending nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, AnswerTest,
    ::testing::Values(AnswerCase{L"y\n", true}, AnswerCase{L"Y\n", true},
                      AnswerCase{L"YES\n", true}, AnswerCase{L" \tyes\t \n", true},
                      AnswerCase{L"yes\r\n", true}, AnswerCase{L"yes", true},
                      AnswerCase{L"n\ny\n", false}, AnswerCase{L"ye\n", false},
                      AnswerCase{L"yes please\n", false}, AnswerCase{L"n\n", false},
                      AnswerCase{L"\n", false}, AnswerCase{L"", false},
                      AnswerCase{L"\vyes\n", false}, AnswerCase{L"yes\f\n", false},
                      AnswerCase{L"\u00A0yes\n", false}, AnswerCase{L"\uFF39\n", false}));

// The waiting text would agree, so the refusal can only come from the read error.
TEST_F(FakeWorldTest, InputErrorIsRefusal) {
    world.input = L"yes\n";
    world.inputFails = true;
    EXPECT_FALSE(ConfirmEnding(1));
}

// The holders are added as 30 then 10, yet both the report and the kills go in order of pid. With
// `--yes` no prompt appears in the output.
TEST_F(FakeWorldTest, YesKillsEveryHolderAndUnlocks) {
    Holders({{30, fake::KillOutcome::Ends}, {10, fake::KillOutcome::Ends}});
    const RunResult run = RunWith({kFile, L"--yes"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, Record(10) + Record(30) + L"Killing: Pid=10\nKilling: Pid=30\nUnlocked.\n");
    EXPECT_EQ(run.err, L"");
    EXPECT_TRUE(world.processes.empty());
}

TEST_F(FakeWorldTest, ConfirmedThroughInputCountsProcessesNotPaths) {
    Holders({{10, fake::KillOutcome::Ends}, {20, fake::KillOutcome::Ends}});
    // The same file in another letter case: process 10 now has two handles on it, but its record
    // keeps its one form and the prompt still says 2 processes, not 3.
    fake::AddHandle(world.processes[0], L"\\\\?\\C:\\DATA\\A.TXT");
    world.input = L"y\n";
    const RunResult run = RunWith({kFile});
    EXPECT_EQ(run.code, 0);
    // "Killing" stands right behind the prompt because the line break the user types is input and
    // never reaches the output stream.
    EXPECT_EQ(run.out, Record(10) + Record(20) +
                           L"\nAbout to kill 2 processes to unlock.\nContinue? (y/N): "
                           L"Killing: Pid=10\nKilling: Pid=20\nUnlocked.\n");
}

TEST_F(FakeWorldTest, RefusalEndsNothing) {
    Holders({{10, fake::KillOutcome::Ends}});
    world.input = L"n\n";
    const RunResult run = RunWith({kFile});
    // Refusal has an exit code of its own, apart from 1 and 2, so that a script can tell it from a
    // failure.
    EXPECT_EQ(run.code, 3);
    EXPECT_EQ(run.out,
              Record(10) +
                  L"\nAbout to kill 1 processes to unlock.\nContinue? (y/N): Cancelled.\n");
    EXPECT_EQ(world.processes.size(), 1u);
}

// `-y` comes first here, so the result depends on `--list` taking precedence and not on the order.
// Listing a holder is a success: code 0.
TEST_F(FakeWorldTest, ListWinsOverYes) {
    Holders({{10, fake::KillOutcome::Ends}});
    const RunResult run = RunWith({L"-y", kFile, L"-l"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, Record(10));
    EXPECT_EQ(world.processes.size(), 1u);
}

TEST_F(FakeWorldTest, EveryFailedKillIsReportedAndTheLoopGoesOn) {
    // Each failure has its own cause: for 10 the terminate call fails, 20 never ends, and 40
    // cannot be opened for ending. Process 30 sits among them to show that the loop goes on after
    // a failure.
    Holders({{10, fake::KillOutcome::TerminateFails},
             {20, fake::KillOutcome::NeverEnds},
             {30, fake::KillOutcome::Ends},
             {40, fake::KillOutcome::Ends}});
    world.processes[3].openableForTerminate = false;
    const RunResult run = RunWith({kFile, L"-y"});
    EXPECT_EQ(run.code, 2);
    // The heading "Still locked by:" goes to standard error, while the records under it go to
    // standard output, so the two streams have to be checked apart.
    EXPECT_EQ(run.err,
              L"Kill failed: Pid=10\nKill failed: Pid=20\nKill failed: Pid=40\nStill locked by:\n");
    // The second list comes from a new scan: 30 has ended and is missing from it, the three others
    // remain.
    EXPECT_EQ(run.out, Record(10) + Record(20) + Record(30) + Record(40) +
                           L"Killing: Pid=10\nKilling: Pid=20\nKilling: Pid=30\nKilling: Pid=40\n" +
                           Record(10) + Record(20) + Record(40));
}

TEST_F(FakeWorldTest, AHolderGoneBeforeTheKillCostsOneLineThenUnlocks) {
    Holders({{10, fake::KillOutcome::Ends}, {20, fake::KillOutcome::Ends}});
    // The first kill takes the second holder with it, so it cannot be opened.
    world.onTerminate = [this](win::Pid pid) {
        // The fake calls this after removing the ended process. Emptying the world leaves 20 in
        // the list already made but no longer there to open.
        if (pid == 10) world.processes.clear();
    };
    const RunResult run = RunWith({kFile, L"-y"});
    // The file is free, but one kill failed: that gives code 1, where a file still held gives 2.
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err, L"Kill failed: Pid=20\n");
    EXPECT_EQ(run.out, Record(10) + Record(20) + L"Killing: Pid=10\nKilling: Pid=20\nUnlocked.\n");
}

TEST_F(FakeWorldTest, AReplacementHolderIsStillLocked) {
    Holders({{10, fake::KillOutcome::Ends}});
    // The newcomer appears during the kill, after the first scan, so only a fresh second scan can
    // find it. Its handle carries the `\\?\` form in which the system reports paths.
    world.onTerminate = [](win::Pid) {
        fake::FakeProcess& next = fake::AddProcess(11, L"C:\\Apps\\p11.exe");
        fake::AddHandle(next, L"\\\\?\\" + kFile);
    };
    const RunResult run = RunWith({kFile, L"-y"});
    // Every kill succeeded and still the code is 2: what the second scan finds outweighs how the
    // kills went.
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.err, L"Still locked by:\n");
    EXPECT_EQ(run.out, Record(10) + L"Killing: Pid=10\n" + Record(11));
}

TEST_F(FakeWorldTest, APidReusedAfterTheListIsNotEnded) {
    Holders({{10, fake::KillOutcome::Ends}});
    // The scan and the ending are called separately here, because the pid has to change hands
    // between them.
    const std::vector<LockingProcess> listed = sys::FindLockingProcesses({kFile, false}).processes;
    ASSERT_EQ(listed.size(), 1u);
    // A process is identified by pid and creation time together. With only the time changed, the
    // listed entry no longer matches and the kill must be refused.
    world.processes[0].creationTime = 2; // pid 10 is now another process
    EXPECT_EQ(ConfirmAndEnd(listed, {kFile, false}, AssumeYes()), 2);
    EXPECT_EQ(world.err, L"Kill failed: Pid=10\nStill locked by:\n");
    EXPECT_EQ(world.processes.size(), 1u);
}

// What the scan could not examine, told after the report on standard error.
struct UnexaminedCase {
    int refusedProcesses; // processes the caller may not open
    int hungHandles;      // handles whose queries never return
    // An elevated caller is told nothing about refused processes, but still about handles that did
    // not answer.
    bool fullRights;
    // Changes the form of the paths and the account named in the advice: root instead of
    // administrator.
    bool linuxRules;
    // The same text is expected from both runs of the test, with and without a holder found.
    std::wstring err;
};

class UnexaminedTest : public FakeWorldTest,
                       public ::testing::WithParamInterface<UnexaminedCase> {};

TEST_P(UnexaminedTest, OneLinePerCountAfterTheReport) {
    const UnexaminedCase& c = GetParam();
    if (c.linuxRules) fake::UseLinuxRules();
    const std::wstring target = c.linuxRules ? L"/data/a.txt" : kFile;
    // Handles must carry the path as the system reports it: with the `\\?\` prefix under the
    // default rules, unchanged under the Linux ones.
    const std::wstring reported = c.linuxRules ? target : L"\\\\?\\" + target;
    fake::AddFile(target);
    world.fullRights = c.fullRights;
    for (int i = 0; i < c.refusedProcesses; ++i) {
        fake::FakeProcess& hidden = fake::AddProcess(100 + i, L"C:\\svc.exe");
        // The hidden process really holds the target, so "No locking processes found." below is
        // true only of what could be examined; that is why the extra line matters.
        fake::AddHandle(hidden, reported);
        hidden.openable = false;
        // Both ways in are closed, the one for handles and the one for modules, so that nothing of
        // the process can be examined.
        hidden.openableForModules = false;
    }
    // The pids start at 200, clear of the refused ones from 100 and of the editor at 10.
    for (int i = 0; i < c.hungHandles; ++i)
        fake::AddHandle(fake::AddProcess(200 + i, L"C:\\srv.exe"), reported).queryHangs = true;
    // A query that never returns keeps its copy of the handle open. Each run adds one per hung
    // handle, so 2 hung handles leave 2 after the first run and 4 after the second.
    leftOpen = c.hungHandles;

    // Nothing found: the line follows "No locking processes found.".
    RunResult run = RunWith({target});
    // Something left unexamined does not change the exit code.
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, L"No locking processes found.\n");
    EXPECT_EQ(run.err, c.err);

    // A holder found and listed: the line follows the report.
    fake::FakeProcess& editor = fake::AddProcess(10, c.linuxRules ? L"/usr/bin/ed" : L"C:\\ed.exe");
    fake::AddHandle(editor, reported);
    run = RunWith({target, L"--list"});
    EXPECT_EQ(run.code, 0);
    // The report must begin with the holder; stopping at "ed" lets one check serve both `ed` and
    // `ed.exe`.
    EXPECT_EQ(run.out.find(L"Pid=10 Name=ed"), 0u) << run.out;
    EXPECT_EQ(run.err, c.err);
    leftOpen = 2 * c.hungHandles;
}

// The singular form, with "it" where larger counts say "them". The test of the second scan uses it
// too.
const std::wstring kOneProcess = L"1 process could not be examined with this account's rights; "
                                 L"run as administrator to include it.\n";
const std::wstring kOneHandle = L"1 handle did not answer in time and could not be examined; a "
                                L"process holding the target through it is not listed.\n";

// Zero counts print nothing. When both kinds occur, as in the last row, the line about processes
// comes before the one about handles.
INSTANTIATE_TEST_SUITE_P(
    Table, UnexaminedTest,
    ::testing::Values(
        UnexaminedCase{0, 0, false, false, L""}, UnexaminedCase{1, 0, false, false, kOneProcess},
        UnexaminedCase{3, 0, false, false,
                       L"3 processes could not be examined with this account's rights; run as "
                       L"administrator to include them.\n"},
        UnexaminedCase{2, 0, false, true,
                       L"2 processes could not be examined with this account's rights; run as "
                       L"root to include them.\n"},
        // Running elevated already, there is no advice to give.
        UnexaminedCase{2, 0, true, false, L""}, UnexaminedCase{0, 1, false, false, kOneHandle},
        UnexaminedCase{0, 1, true, false, kOneHandle},
        UnexaminedCase{1, 2, false, false,
                       kOneProcess +
                           L"2 handles did not answer in time and could not be examined; a "
                           L"process holding the target through them is not listed.\n"}));

TEST_F(FakeWorldTest, TheSecondScanTellsWhatItCouldNotExamineToo) {
    Holders({{10, fake::KillOutcome::Ends}});
    // This process has no handle on the target; it is counted because it could not be opened, not
    // because it holds anything.
    fake::FakeProcess& hidden = fake::AddProcess(90, L"C:\\svc.exe");
    hidden.openable = false;
    hidden.openableForModules = false;
    RunResult run = RunWith({kFile, L"--yes"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, Record(10) + L"Killing: Pid=10\nUnlocked.\n");
    // One line from each of the two scans, since each one reports what it could not examine.
    EXPECT_EQ(run.err, kOneProcess + kOneProcess);

    // Still held: the line follows the second list.
    Holders({{20, fake::KillOutcome::NeverEnds}});
    // This run goes through the prompt instead of `--yes`, in the same world, where process 90 is
    // still closed to the caller.
    world.input = L"y\n";
    run = RunWith({kFile});
    EXPECT_EQ(run.code, 2);
    // The order shows where each line belongs: the first scan's before the kills, the second
    // scan's after the heading.
    EXPECT_EQ(run.err, kOneProcess + L"Kill failed: Pid=20\nStill locked by:\n" + kOneProcess);
}

TEST_F(FakeWorldTest, ASecondScanWithoutSnapshotReadsAsUnlocked) {
    Holders({{10, fake::KillOutcome::NeverEnds}});
    world.onTerminate = nullptr;
    world.processes[0].killOutcome = fake::KillOutcome::TerminateFails;
    // Fail every snapshot after the first.
    const RunResult first = RunWith({kFile, L"-l"});
    // Confirms that the scan works and finds the holder before the failing reply is scripted.
    ASSERT_EQ(first.out, Record(10));
    // Scripted replies are used before real ones, so the next snapshot, the one taken after the
    // kill, gets this status.
    world.snapshotReplies = {{0xC0000022, 0}};
    // The list is written by hand so that the scripted reply is not spent on making it.
    const std::vector<LockingProcess> listed = {{10, L"C:\\Apps\\p10.exe", L"HOST\\user", {kFile}}};
    ScanTarget target{kFile, false};
    EXPECT_EQ(ConfirmAndEnd(listed, target, AssumeYes()), 1);
    EXPECT_EQ(world.out, L"Killing: Pid=10\nUnlocked.\n");
    EXPECT_EQ(world.err, L"Kill failed: Pid=10\n");
}

// A process the system marks critical is listed but never ended; when the
// mark cannot be read, the process is ended as any other.
struct CriticalCase {
    fake::Critical critical;
    int code;
    std::wstring err;
    // Whether process 10 is gone at the end; process 20 is ended in every row.
    bool ended;
};

class CriticalTest : public FakeWorldTest, public ::testing::WithParamInterface<CriticalCase> {};

TEST_P(CriticalTest, NeverEnded) {
    Holders({{10, fake::KillOutcome::Ends}, {20, fake::KillOutcome::Ends}});
    // Only the first holder is marked, so the second shows that a refusal does not stop the loop.
    world.processes[0].critical = GetParam().critical;
    const RunResult run = RunWith({kFile, L"-y"});
    EXPECT_EQ(run.code, GetParam().code);
    EXPECT_EQ(run.err, GetParam().err);
    // "Killing" is printed for a critical process too: the announcement comes before the mark is
    // acted on.
    const std::wstring killing = L"Killing: Pid=10\nKilling: Pid=20\n";
    EXPECT_EQ(run.out,
              Record(10) + Record(20) + killing + (GetParam().ended ? L"Unlocked.\n" : Record(10)));
    EXPECT_EQ(world.processes.empty(), GetParam().ended);
}

// In the critical row the reason comes before the usual failure line, and the code is 2 because
// the file stays held. The unreadable row must match the unmarked one exactly.
INSTANTIATE_TEST_SUITE_P(
    Table, CriticalTest,
    ::testing::Values(CriticalCase{fake::Critical::Yes, 2,
                                   L"Pid=10 is a critical system process: ending it would stop "
                                   L"the machine.\nKill failed: Pid=10\nStill locked by:\n",
                                   false},
                      CriticalCase{fake::Critical::Unreadable, 0, L"", true},
                      CriticalCase{fake::Critical::No, 0, L"", true}));

// A process whose creation time could not be read when it was listed cannot
// be told from a newcomer on its pid: it is never ended, whatever the time
// reads by then.
struct UnknownStartCase {
    bool readableAtKill;
    std::uint64_t creationTimeAtKill;
};

class UnknownStartTest : public FakeWorldTest,
                         public ::testing::WithParamInterface<UnknownStartCase> {};

TEST_P(UnknownStartTest, NeverEnded) {
    Holders({{10, fake::KillOutcome::Ends}});
    // Hides the time only while the list is made; the rows then decide what can be read at the
    // kill.
    world.processes[0].timesReadable = false;
    const std::vector<LockingProcess> listed = sys::FindLockingProcesses({kFile, false}).processes;
    ASSERT_EQ(listed.size(), 1u);
    // Zero in the list means that the time was not known.
    EXPECT_EQ(listed[0].creationTime, 0u);
    world.processes[0].timesReadable = GetParam().readableAtKill;
    world.processes[0].creationTime = GetParam().creationTimeAtKill;
    EXPECT_EQ(ConfirmAndEnd(listed, {kFile, false}, AssumeYes()), 2);
    EXPECT_EQ(world.err, L"Kill failed: Pid=10\nStill locked by:\n");
    EXPECT_EQ(world.processes.size(), 1u);
}

// The time is still unreadable, or readable with a real value, or reads as 0. The last row is the
// subtle one: 0 equals the listed 0, so a bare comparison would take the process for the listed
// one and end it. An unknown time therefore has to be refused before the two are compared.
INSTANTIATE_TEST_SUITE_P(Table, UnknownStartTest,
                         ::testing::Values(UnknownStartCase{false, 1}, UnknownStartCase{true, 1},
                                           UnknownStartCase{true, 0}));

} // namespace
