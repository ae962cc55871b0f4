// The run after the list: the question, the ending and the second scan.
#include "tests/TestSupport.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

struct AnswerCase {
    std::wstring input;
    bool agreed;
};

class AnswerTest : public FakeWorldTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(AnswerTest, Confirm) {
    world.input = GetParam().input;
    EXPECT_EQ(ConfirmEnding(3), GetParam().agreed)
        << "input: " << ::testing::PrintToString(GetParam().input);
    EXPECT_EQ(world.out, L"\nAbout to kill 3 processes to unlock.\nContinue? (y/N): ");
}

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

TEST_F(FakeWorldTest, InputErrorIsRefusal) {
    world.input = L"yes\n";
    world.inputFails = true;
    EXPECT_FALSE(ConfirmEnding(1));
}

TEST_F(FakeWorldTest, YesKillsEveryHolderAndUnlocks) {
    Holders({{30, fake::EndOutcome::Ends}, {10, fake::EndOutcome::Ends}});
    const RunResult run = RunWith({kFile, L"--yes"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, Record(10) + Record(30) + L"Killing: Pid=10\nKilling: Pid=30\nUnlocked.\n");
    EXPECT_EQ(run.err, L"");
    EXPECT_TRUE(world.processes.empty());
}

TEST_F(FakeWorldTest, ConfirmedThroughInputCountsProcessesNotPaths) {
    Holders({{10, fake::EndOutcome::Ends}, {20, fake::EndOutcome::Ends}});
    fake::AddHandle(world.processes[0], L"\\\\?\\C:\\DATA\\A.TXT");
    world.input = L"y\n";
    const RunResult run = RunWith({kFile});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, Record(10) + Record(20) +
                           L"\nAbout to kill 2 processes to unlock.\nContinue? (y/N): "
                           L"Killing: Pid=10\nKilling: Pid=20\nUnlocked.\n");
}

TEST_F(FakeWorldTest, RefusalEndsNothing) {
    Holders({{10, fake::EndOutcome::Ends}});
    world.input = L"n\n";
    const RunResult run = RunWith({kFile});
    EXPECT_EQ(run.code, 3);
    EXPECT_EQ(run.out,
              Record(10) +
                  L"\nAbout to kill 1 processes to unlock.\nContinue? (y/N): Cancelled.\n");
    EXPECT_EQ(world.processes.size(), 1u);
}

TEST_F(FakeWorldTest, ListWinsOverYes) {
    Holders({{10, fake::EndOutcome::Ends}});
    const RunResult run = RunWith({L"-y", kFile, L"-l"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, Record(10));
    EXPECT_EQ(world.processes.size(), 1u);
}

TEST_F(FakeWorldTest, EveryFailedKillIsReportedAndTheLoopGoesOn) {
    Holders({{10, fake::EndOutcome::TerminateFails},
             {20, fake::EndOutcome::NeverEnds},
             {30, fake::EndOutcome::Ends},
             {40, fake::EndOutcome::Ends}});
    world.processes[3].openableForTerminate = false;
    const RunResult run = RunWith({kFile, L"-y"});
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.err,
              L"Kill failed: Pid=10\nKill failed: Pid=20\nKill failed: Pid=40\nStill locked by:\n");
    EXPECT_EQ(run.out, Record(10) + Record(20) + Record(30) + Record(40) +
                           L"Killing: Pid=10\nKilling: Pid=20\nKilling: Pid=30\nKilling: Pid=40\n" +
                           Record(10) + Record(20) + Record(40));
}

// A holder that has gone by itself is no failed ending: it counts as ended.
TEST_F(FakeWorldTest, AHolderGoneBeforeItsEndingCountsAsEnded) {
    Holders({{10, fake::EndOutcome::Ends}, {20, fake::EndOutcome::Ends}});
    // The first ending takes the second holder with it.
    world.onTerminate = [this](win::Pid pid) {
        if (pid == 10) world.processes.clear();
    };
    const RunResult run = RunWith({kFile, L"-y"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.err, L"");
    EXPECT_EQ(run.out, Record(10) + Record(20) +
                           L"Killing: Pid=10\nPid=20 has exited by itself.\nUnlocked.\n");
}

TEST_F(FakeWorldTest, AReplacementHolderIsStillLocked) {
    Holders({{10, fake::EndOutcome::Ends}});
    world.onTerminate = [](win::Pid) {
        fake::FakeProcess& next = fake::AddProcess(11, L"C:\\Apps\\p11.exe");
        fake::AddHandle(next, L"\\\\?\\" + kFile);
    };
    const RunResult run = RunWith({kFile, L"-y"});
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.err, L"Still locked by:\n");
    EXPECT_EQ(run.out, Record(10) + L"Killing: Pid=10\n" + Record(11));
}

TEST_F(FakeWorldTest, APidReusedAfterTheListIsNotEnded) {
    Holders({{10, fake::EndOutcome::Ends}});
    const std::vector<LockingProcess> listed = sys::FindLockingProcesses({kFile, false}).processes;
    ASSERT_EQ(listed.size(), 1u);
    world.processes[0].creationTime = 2; // pid 10 is now another process
    EXPECT_EQ(ConfirmAndEnd(listed, {kFile, false}, AssumeYes()), 2);
    EXPECT_EQ(world.out, L"Pid=10 has exited by itself.\n" + Record(10));
    EXPECT_EQ(world.err, L"Still locked by:\n");
    EXPECT_EQ(world.processes.size(), 1u);
}

TEST_F(FakeWorldTest, TheSecondScanTellsWhatItCouldNotExamineToo) {
    Holders({{10, fake::EndOutcome::Ends}});
    fake::FakeProcess& hidden = fake::AddProcess(90, L"C:\\svc.exe");
    hidden.openable = false;
    hidden.openableForModules = false;
    RunResult run = RunWith({kFile, L"--yes"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, Record(10) + L"Killing: Pid=10\nUnlocked.\n");
    EXPECT_EQ(run.err, kOneProcess + kOneProcess);

    // Still held: the line follows the second list.
    Holders({{20, fake::EndOutcome::NeverEnds}});
    world.input = L"y\n";
    run = RunWith({kFile});
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.err, kOneProcess + L"Kill failed: Pid=20\nStill locked by:\n" + kOneProcess);
}

// A scan that cannot run says so and is never read as "nobody": not by the
// first scan, not by the look before an ending, not by the second scan.
const std::wstring kCannotScan = L"Cannot tell what holds the target: the system's table of "
                                 L"open handles could not be read.\n";

TEST_F(FakeWorldTest, AScanThatCannotRunEndsTheRunOutsideTheOutcomes) {
    Holders({{10, fake::EndOutcome::Ends}});
    world.snapshotReplies = {{0xC0000022, 0}};
    const RunResult list = RunWith({kFile, L"-l"});
    EXPECT_EQ(list.code, 4);
    EXPECT_EQ(list.out, L"");
    EXPECT_EQ(list.err, kCannotScan);
    world.snapshotReplies = {{0xC0000022, 0}};
    EXPECT_EQ(RunWith({kFile, L"--json"}).code, 4);
    EXPECT_EQ(world.processes.size(), 1u);
}

TEST_F(FakeWorldTest, NoScanAfterTheListMeansNothingIsEndedAndNothingIsFree) {
    Holders({{10, fake::EndOutcome::Ends}});
    const std::vector<LockingProcess> listed = sys::FindLockingProcesses({kFile, false}).processes;
    world.snapshotReplies = {{0xC0000022, 0}, {0xC0000022, 0}};
    EXPECT_EQ(ConfirmAndEnd(listed, {kFile, false}, AssumeYes()), 4);
    EXPECT_EQ(world.out, L"");
    EXPECT_EQ(world.err, L"Kill failed: Pid=10\n" + kCannotScan);
    EXPECT_EQ(world.processes.size(), 1u);
}

// A process the system marks critical is listed but never ended; when the
// mark cannot be read, the process is ended as any other.
struct CriticalCase {
    fake::Critical critical;
    int code;
    std::wstring err;
    bool ended;
};

class CriticalTest : public FakeWorldTest, public ::testing::WithParamInterface<CriticalCase> {};

TEST_P(CriticalTest, NeverEnded) {
    Holders({{10, fake::EndOutcome::Ends}, {20, fake::EndOutcome::Ends}});
    world.processes[0].critical = GetParam().critical;
    const RunResult run = RunWith({kFile, L"-y"});
    EXPECT_EQ(run.code, GetParam().code);
    EXPECT_EQ(run.err, GetParam().err);
    const std::wstring killing = L"Killing: Pid=10\nKilling: Pid=20\n";
    EXPECT_EQ(run.out,
              Record(10) + Record(20) + killing + (GetParam().ended ? L"Unlocked.\n" : Record(10)));
    EXPECT_EQ(world.processes.empty(), GetParam().ended);
}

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
    Holders({{10, fake::EndOutcome::Ends}});
    world.processes[0].timesReadable = false;
    const std::vector<LockingProcess> listed = sys::FindLockingProcesses({kFile, false}).processes;
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].creationTime, 0u);
    world.processes[0].timesReadable = GetParam().readableAtKill;
    world.processes[0].creationTime = GetParam().creationTimeAtKill;
    EXPECT_EQ(ConfirmAndEnd(listed, {kFile, false}, AssumeYes()), 2);
    EXPECT_EQ(world.err, L"Kill failed: Pid=10\nStill locked by:\n");
    EXPECT_EQ(world.processes.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, UnknownStartTest,
                         ::testing::Values(UnknownStartCase{false, 1}, UnknownStartCase{true, 1},
                                           UnknownStartCase{true, 0}));

// The processes this program runs under are listed but never ended: its
// parent, and the parent's parent, each created no later than its child (in
// the same clock tick, too). A process on a parent's pid that started after
// the child is no parent, and is ended.
struct CallerCase {
    std::uint64_t parentStart;      // the creation time of pid 10, the parent
    std::uint64_t grandparentStart; // of pid 20, the parent's parent
    std::vector<win::Pid> ended;
};

class CallerTest : public FakeWorldTest, public ::testing::WithParamInterface<CallerCase> {};

TEST_P(CallerTest, NeverEnded) {
    Holders(
        {{10, fake::EndOutcome::Ends}, {20, fake::EndOutcome::Ends}, {30, fake::EndOutcome::Ends}});
    world.selfParentPid = 10;
    world.processes[0].parentPid = 20;
    world.processes[0].creationTime = GetParam().parentStart;
    world.processes[1].creationTime = GetParam().grandparentStart;
    world.selfCreationTime = 100;
    const RunResult run = RunWith({kFile, L"-y"});
    std::vector<win::Pid> left;
    for (const fake::FakeProcess& process : world.processes)
        left.push_back(process.pid);
    std::vector<win::Pid> ended;
    for (const win::Pid pid : {10u, 20u, 30u})
        if (std::find(left.begin(), left.end(), pid) == left.end()) ended.push_back(pid);
    EXPECT_EQ(ended, GetParam().ended);
    for (const win::Pid pid : left) {
        const std::wstring line = L"Pid=" + std::to_wstring(pid) + L" Name=p" +
                                  std::to_wstring(pid) +
                                  L".exe holds the target, and this program runs under it (its "
                                  L"shell or a parent): it is not ended; it must close the file "
                                  L"to let it go.\n";
        EXPECT_NE(run.err.find(line), std::wstring::npos) << run.err;
        EXPECT_EQ(run.out.find(L"Killing: Pid=" + std::to_wstring(pid)), std::wstring::npos);
    }
    EXPECT_EQ(run.code, left.empty() ? 0 : 2);
}

INSTANTIATE_TEST_SUITE_P(Table, CallerTest,
                         ::testing::Values(CallerCase{50, 40, {30}},
                                           // pid 20 started after pid 10: another process
                                           CallerCase{50, 60, {20, 30}},
                                           // pid 10 started after this program
                                           CallerCase{150, 40, {10, 20, 30}},
                                           // each created in its child's clock tick
                                           CallerCase{100, 40, {30}}, CallerCase{50, 50, {30}},
                                           CallerCase{100, 100, {30}}));

// What of a run with --yes was ended, of the processes given.
std::vector<win::Pid> EndedOf(std::initializer_list<win::Pid> pids) {
    std::vector<win::Pid> ended;
    const fake::World& world = fake::TheWorld();
    for (const win::Pid pid : pids)
        if (std::none_of(world.processes.begin(), world.processes.end(),
                         [pid](const fake::FakeProcess& p) { return p.pid == pid; }))
            ended.push_back(pid);
    return ended;
}

fake::FakeProcess& HolderOf(win::Pid pid, const std::wstring& image, std::uint64_t created,
                            win::Pid parent) {
    fake::FakeProcess& process = fake::AddProcess(pid, image);
    process.creationTime = created;
    process.parentPid = parent;
    fake::AddHandle(process, L"\\\\?\\" + kFile);
    return process;
}

// The host of the program's own console is the caller's terminal: the one
// the system names, or one that a process of its console (or a parent)
// started. Another console's host, or one older than the process now on its
// parent's pid, is ended.
struct ConsoleHostCase {
    win::Pid namedHost; // as the system names it; 0: not named (Wine)
    std::vector<win::Pid> ended;
};
class ConsoleHostTest : public FakeWorldTest,
                        public ::testing::WithParamInterface<ConsoleHostCase> {};

TEST_P(ConsoleHostTest, TheCallersConsoleHostIsNotEnded) {
    fake::AddFile(kFile);
    const std::wstring host = L"C:\\Windows\\System32\\conhost.exe";
    world.console = 1;
    world.selfParentPid = 10;
    world.consoleHost = GetParam().namedHost;
    HolderOf(10, L"C:\\Windows\\System32\\cmd.exe", 50, 5).console = 1;
    HolderOf(20, host, 60, 10); // started by its shell
    HolderOf(32, host, 70, 90); // another console's
    HolderOf(40, host, 40, 10); // older than pid 10 now
    HolderOf(90, L"C:\\Windows\\System32\\cmd.exe", 65, 5).console = 2;
    const RunResult run = RunWith({kFile, L"-y"});
    EXPECT_EQ(EndedOf({10, 20, 32, 40, 90}), GetParam().ended) << run.err;
    EXPECT_NE(run.err.find(L"Pid=20 Name=conhost.exe holds the target, and is the terminal this "
                           L"program runs in: it is not ended; close it, or run this program "
                           L"from a terminal opened elsewhere, to let it go.\n"),
              std::wstring::npos)
        << run.err;
    EXPECT_EQ(run.code, 2);
}

INSTANTIATE_TEST_SUITE_P(Table, ConsoleHostTest,
                         ::testing::Values(ConsoleHostCase{0, {32, 40, 90}},
                                           ConsoleHostCase{32, {40, 90}}));

// The other commands of its pipeline are the caller's: a process whose
// standard stream is the other end of a pipe that is one of the program's
// own. The same end, inherited (a job started in the background), another
// pipe, or a process whose streams cannot be read, is ended.
TEST_F(FakeWorldTest, TheOtherEndOfItsOwnPipeIsNotEnded) {
    fake::AddFile(kFile);
    world.selfParentPid = 10;
    const auto end = [](const std::wstring& name, win::Pid maker, bool server) {
        fake::FakeHandle pipe;
        pipe.kind = fake::Kind::Pipe;
        pipe.pipeName = name;
        pipe.pipeServer = maker;
        pipe.serverEnd = server;
        return pipe;
    };
    world.stdHandles[1] = fake::OwnHandle(end(L"\\Win32Pipes.1", 10, false));
    HolderOf(10, L"C:\\Windows\\System32\\cmd.exe", 50, 5);
    const auto withStream = [&](win::Pid pid, int which,
                                const fake::FakeHandle& pipe) -> fake::FakeProcess& {
        fake::FakeProcess& process = HolderOf(pid, L"C:\\Windows\\System32\\findstr.exe", 60, 10);
        fake::FakeHandle& held = fake::AddHandle(process, L"", fake::Kind::Pipe);
        held.pipeName = pipe.pipeName;
        held.pipeServer = pipe.pipeServer;
        held.serverEnd = pipe.serverEnd;
        process.stdHandles[which] = held.value;
        return process;
    };
    withStream(20, 0, end(L"\\Win32Pipes.1", 10, true));  // reads what it writes
    withStream(30, 1, end(L"\\Win32Pipes.1", 10, false)); // writes where it writes
    withStream(40, 0, end(L"\\Win32Pipes.2", 10, true));  // another pipe
    withStream(50, 0, end(L"\\Win32Pipes.1", 77, true));  // made by another process
    withStream(60, 0, end(L"\\Win32Pipes.1", 10, true)).parametersReadable = false;
    const RunResult run = RunWith({kFile, L"-y"});
    EXPECT_EQ(EndedOf({10, 20, 30, 40, 50, 60}), (std::vector<win::Pid>{30, 40, 50, 60}))
        << run.out << run.err;
    EXPECT_NE(run.err.find(L"Pid=20 Name=findstr.exe holds the target, and is part of this "
                           L"command's own pipeline: it is not ended; it must close the file to "
                           L"let it go.\n"),
              std::wstring::npos)
        << run.err;
    EXPECT_EQ(run.code, 2);
}

// The desktop's own shell is named as such before it is ended: the system
// starts it again by itself. Another program is not.
TEST_F(FakeWorldTest, TheDesktopsShellIsNamedBeforeItIsEnded) {
    fake::AddFile(kFile);
    HolderOf(10, L"C:\\Windows\\Explorer.EXE", 1, 0);
    HolderOf(20, L"C:\\Apps\\explorer.exe.bak", 1, 0);
    const RunResult run = RunWith({kFile, L"-y"});
    EXPECT_EQ(run.err, L"Pid=10 is the desktop's shell (explorer.exe): the desktop and the "
                       L"taskbar go with it until the system starts it again by itself.\n");
    EXPECT_EQ(EndedOf({10, 20}), (std::vector<win::Pid>{10, 20}));
    EXPECT_EQ(run.code, 0);
}

// Every look costs a snapshot of the whole system's handles: right before
// the ending begins, one look at all the listed processes, then each is only
// checked to be the listed instance.
TEST_F(FakeWorldTest, OneLookAtAllTheListedRightBeforeTheEnding) {
    Holders(
        {{10, fake::EndOutcome::Ends}, {20, fake::EndOutcome::Ends}, {30, fake::EndOutcome::Ends}});
    const RunResult run = RunWith({kFile, L"-y"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(world.log, (std::vector<std::wstring>{L"scan", L"scan", L"terminate 10",
                                                    L"terminate 20", L"terminate 30", L"scan"}));
}

TEST_F(FakeWorldTest, TheQuestionCountsOnlyWhatMayBeEnded) {
    Holders({{10, fake::EndOutcome::Ends}, {20, fake::EndOutcome::Ends}});
    world.selfParentPid = 10;
    world.input = L"y\n";
    const RunResult run = RunWith({kFile});
    EXPECT_NE(run.out.find(L"About to kill 1 processes to unlock."), std::wstring::npos);
    EXPECT_EQ(run.code, 2);
    // Only the caller's own shell holds it: nothing to ask, nothing ended.
    world.input = L"";
    world.inputPos = 0;
    const RunResult alone = RunWith({kFile});
    EXPECT_EQ(alone.out.find(L"Continue?"), std::wstring::npos);
    EXPECT_EQ(alone.code, 2);
    EXPECT_EQ(world.processes.size(), 1u);
}

// A wait from the shell that holds the target says so at once: that shell
// cannot let go while it waits for this program.
TEST_F(FakeWorldTest, AWaitHeldByTheCallersShellSaysSoAtOnce) {
    Holders({{10, fake::EndOutcome::Ends}});
    world.selfParentPid = 10;
    const RunResult run = RunWith({kFile, L"--wait=1"});
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.err.find(L"Pid=10 Name=p10.exe holds the target, and this program runs under "
                           L"it (its shell or a parent): the wait cannot end while it does; it "
                           L"must close the file to let it go.\n"),
              0u)
        << run.err;
    EXPECT_EQ(world.processes.size(), 1u);
}

// --pause keeps a window of its own open until Enter, whatever the outcome,
// and says so on standard error, after everything else.
TEST_F(FakeWorldTest, PauseWaitsForEnterAtTheEnd) {
    Holders({{10, fake::EndOutcome::Ends}});
    world.input = L"n\n\n";
    const RunResult run = RunWith({kFile, L"--pause"});
    EXPECT_EQ(run.code, 3);
    EXPECT_EQ(run.out, Record(10) + L"\nAbout to kill 1 processes to unlock.\nContinue? (y/N): "
                                    L"Cancelled.\n");
    EXPECT_EQ(run.err, L"\nPress Enter to close this window.");
    EXPECT_EQ(world.inputPos, world.input.size());
    const RunResult missing = RunWith({L"C:\\Nowhere\\x.txt", L"--pause"});
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(missing.err,
              L"Path does not exist: C:\\Nowhere\\x.txt\n\nPress Enter to close this window.");
}

// Minutes can pass between the list and the answer: a holder that has let go
// by then is not ended, and that is no failure.
TEST_F(FakeWorldTest, AHolderThatLetGoIsNotEnded) {
    Holders({{10, fake::EndOutcome::Ends}, {20, fake::EndOutcome::Ends}});
    const std::vector<LockingProcess> listed = sys::FindLockingProcesses({kFile, false}).processes;
    world.processes[1].handles.clear();
    EXPECT_EQ(ConfirmAndEnd(listed, {kFile, false}, AssumeYes()), 0);
    EXPECT_EQ(world.out,
              L"Killing: Pid=10\nPid=20 no longer holds the target: not ended.\nUnlocked.\n");
    EXPECT_EQ(world.err, L"");
    ASSERT_EQ(world.processes.size(), 1u);
    EXPECT_EQ(world.processes[0].pid, 20u);
}

// What the scan cannot see can still hold the target: a file that another
// account's process has open is not called free.
TEST_F(FakeWorldTest, AHolderOutOfSightKeepsTheTargetLocked) {
    Holders({{10, fake::EndOutcome::Ends}});
    fake::FakeProcess& hidden = fake::AddProcess(90, L"C:\\svc.exe");
    fake::AddHandle(hidden, L"\\\\?\\" + kFile);
    hidden.openable = false;
    hidden.openableForModules = false;
    const RunResult run = RunWith({kFile, L"-y"});
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.out, Record(10) + L"Killing: Pid=10\n");
    EXPECT_EQ(run.err, kOneProcess +
                           L"Still locked by:\nA process that this account cannot see "
                           L"still holds the target; run as administrator to see it.\n" +
                           kOneProcess);
    // Once it has let go, the target is free.
    hidden.handles.clear();
    Holders({{11, fake::EndOutcome::Ends}});
    EXPECT_EQ(RunWith({kFile, L"-y"}).code, 0);
}

} // namespace

// A report that cannot be written: the run still does all it was asked, says
// so in one line on standard error, and a run that would have succeeded
// exits 5; a failed outcome keeps its own code.
struct LostOutputCase {
    std::vector<std::wstring> args;
    std::vector<std::pair<win::Pid, fake::EndOutcome>> holders;
    std::size_t room; // units standard output takes before the reader goes
    int code;
    std::size_t left; // processes left running
};

class LostOutputTest : public FakeWorldTest,
                       public ::testing::WithParamInterface<LostOutputCase> {};

TEST_P(LostOutputTest, TheRunFinishesAndSaysSo) {
    const LostOutputCase& c = GetParam();
    fake::AddFile(kFile);
    for (const auto& holder : c.holders) {
        fake::FakeProcess& process = fake::AddProcess(
            holder.first, L"C:\\Apps\\p" + std::to_wstring(holder.first) + L".exe");
        process.endOutcome = holder.second;
        fake::AddHandle(process, L"\\\\?\\" + kFile);
    }
    world.outRoom = c.room;
    world.input = L"y\n";
    const RunResult run = RunWith(c.args);
    EXPECT_EQ(run.code, c.code);
    EXPECT_EQ(run.out.size(), c.room);
    const std::wstring lost = L"Cannot write the report to standard output: Broken pipe.\n";
    ASSERT_GE(run.err.size(), lost.size());
    EXPECT_EQ(run.err.substr(run.err.size() - lost.size()), lost) << run.err;
    EXPECT_EQ(world.processes.size(), c.left);
}

using fake::EndOutcome;
const std::vector<std::pair<win::Pid, EndOutcome>> kThreeHolders = {
    {10, EndOutcome::Ends}, {20, EndOutcome::Ends}, {30, EndOutcome::Ends}};

INSTANTIATE_TEST_SUITE_P(
    Table, LostOutputTest,
    ::testing::Values(LostOutputCase{{kFile, L"--list"}, kThreeHolders, 0, 5, 3},
                      LostOutputCase{{kFile, L"--list"}, kThreeHolders, 70, 5, 3},
                      LostOutputCase{{kFile, L"--json"}, kThreeHolders, 10, 5, 3},
                      LostOutputCase{{kFile, L"--json"}, {}, 0, 5, 0},
                      LostOutputCase{{kFile}, {}, 5, 5, 0},
                      // Once the ending has begun it is finished: every holder handled and
                      // the second scan made.
                      LostOutputCase{{kFile, L"--yes"}, kThreeHolders, 70, 5, 0},
                      LostOutputCase{{kFile, L"--yes", L"--json"}, kThreeHolders, 0, 5, 0},
                      LostOutputCase{{kFile, L"--yes"},
                                     {{10, EndOutcome::Ends},
                                      {20, EndOutcome::TerminateFails},
                                      {30, EndOutcome::Ends}},
                                     70,
                                     2,
                                     1},
                      // A question that could not be shown is not agreed to, whatever the
                      // answer.
                      LostOutputCase{{kFile}, kThreeHolders, 70, 5, 3},
                      // --wait runs to its outcome.
                      LostOutputCase{{kFile, L"--wait=1"}, kThreeHolders, 0, 2, 3}));

TEST_F(FakeWorldTest, AWrittenReportIsNoFailure) {
    Holders({{10, fake::EndOutcome::Ends}});
    world.outRoom = Record(10).size();
    const RunResult run = RunWith({kFile, L"--list"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.err, L"");
}
