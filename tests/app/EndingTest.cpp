// --gentle: every listed process asked to close at once, those that cannot be
// asked ended at once, the others given their time, the rest ended.
#include "tests/TestSupport.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

using Log = std::vector<std::wstring>;

// The log without its scans, and how many scans it holds.
Log WithoutScans(const Log& log) {
    Log rest;
    for (const std::wstring& entry : log)
        if (entry != L"scan") rest.push_back(entry);
    return rest;
}
std::size_t Scans(const Log& log) {
    return log.size() - WithoutScans(log).size();
}

// A holder of kFile with one visible main window that closes the program
// closesAfterMs after WM_CLOSE (-1: it stays).
fake::FakeProcess& WindowedHolder(win::Pid pid, std::int64_t closesAfterMs) {
    Holders({{pid, fake::EndOutcome::Ends}});
    fake::FakeProcess& process = fake::TheWorld().processes.back();
    process.windows.push_back({});
    process.closesAfterMs = closesAfterMs;
    return process;
}

TEST_F(FakeWorldTest, GentleAsksAllAtOnceEndsTheUnaskableAtOnceAndTheRestAfterTheWait) {
    WindowedHolder(10, 2000);
    Holders({{20, fake::EndOutcome::Ends}}); // a console program: no window
    WindowedHolder(30, -1);                  // asked, but stays
    const std::uint64_t start = world.nowMs;
    const RunResult run = RunWith({kFile, L"--gentle", L"--yes"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.err, L"");
    EXPECT_EQ(run.out, Record(10) + Record(20) + Record(30) +
                           L"Closing: Pid=10\nClosing: Pid=30\nKilling: Pid=20\n"
                           L"Killing: Pid=30\nUnlocked.\n");
    // Each one is looked at again right before it is ended; the one that
    // stays is looked at again once a second while it has its time.
    EXPECT_EQ(WithoutScans(world.log),
              (Log{L"close 10", L"close 30", L"terminate 20", L"exit 10", L"terminate 30"}));
    EXPECT_EQ(world.log.front(), L"scan");
    EXPECT_EQ(world.log.back(), L"scan");
    EXPECT_LE(Scans(world.log), 2u + 2u + 10u);
    // The one that stayed had the whole time, counted from the request.
    EXPECT_EQ(world.nowMs - start, 10000u);
}

TEST_F(FakeWorldTest, GentleWaitEndsWhenTheLastAskedProcessHasGone) {
    WindowedHolder(10, 300);
    WindowedHolder(20, 700);
    const std::uint64_t start = world.nowMs;
    const RunResult run = RunWith({kFile, L"-g", L"-y"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, Record(10) + Record(20) + L"Closing: Pid=10\nClosing: Pid=20\nUnlocked.\n");
    EXPECT_EQ(world.log, (Log{L"scan", L"close 10", L"close 20", L"exit 10", L"exit 20", L"scan"}));
    EXPECT_EQ(world.nowMs - start, 700u);
}

TEST_F(FakeWorldTest, GentleSecondsAreTheTimeGiven) {
    WindowedHolder(10, 2500);
    RunResult run = RunWith({kFile, L"--gentle=3", L"-y"});
    EXPECT_EQ(run.out, Record(10) + L"Closing: Pid=10\nUnlocked.\n");
    WindowedHolder(20, 2500);
    const std::uint64_t start = world.nowMs;
    world.log.clear();
    run = RunWith({kFile, L"--gentle=2", L"-y"});
    EXPECT_EQ(run.out, Record(20) + L"Closing: Pid=20\nKilling: Pid=20\nUnlocked.\n");
    EXPECT_EQ(world.log, (Log{L"scan", L"close 20", L"scan", L"scan", L"terminate 20", L"scan"}));
    EXPECT_EQ(world.nowMs - start, 2000u);
    // No time at all: asked, looked at again, and ended right after.
    WindowedHolder(30, 50);
    world.log.clear();
    run = RunWith({kFile, L"--gentle=0", L"-y"});
    EXPECT_EQ(world.log, (Log{L"scan", L"close 30", L"scan", L"terminate 30", L"scan"}));
}

TEST_F(FakeWorldTest, OnlyAVisibleMainWindowIsAsked) {
    fake::FakeProcess& hidden = WindowedHolder(10, 100);
    hidden.windows[0].visible = false;
    fake::FakeProcess& dialog = WindowedHolder(20, 100);
    dialog.windows[0].owned = true;
    fake::FakeProcess& both = WindowedHolder(30, 100);
    both.windows.insert(both.windows.begin(), fake::FakeWindow{true, true});
    const RunResult run = RunWith({kFile, L"--gentle", L"-y"});
    EXPECT_EQ(run.out, Record(10) + Record(20) + Record(30) +
                           L"Closing: Pid=30\nKilling: Pid=10\nKilling: Pid=20\nUnlocked.\n");
    // One look at both right before they are ended.
    EXPECT_EQ(world.log, (Log{L"scan", L"close 30", L"scan", L"terminate 10", L"terminate 20",
                              L"exit 30", L"scan"}));
}

TEST_F(FakeWorldTest, GentleAsksAndEndsOnlyTheListedInstance) {
    WindowedHolder(10, 100);
    const std::vector<LockingProcess> listed = sys::FindLockingProcesses({kFile, false}).processes;
    ASSERT_EQ(listed.size(), 1u);
    world.processes[0].creationTime = 2; // pid 10 is now another process
    RunOptions options;
    options.assumeYes = true;
    options.gentleArg = L"--gentle";
    EXPECT_EQ(ConfirmAndEnd(listed, {kFile, false}, options), 2);
    // The listed instance is gone; the newcomer on its pid is neither asked
    // nor ended.
    EXPECT_EQ(world.out, L"Pid=10 has exited by itself.\n" + Record(10));
    EXPECT_EQ(world.err, L"Still locked by:\n");
    EXPECT_EQ(world.log, (Log{L"scan", L"scan", L"scan"}));
    EXPECT_EQ(world.processes.size(), 1u);
}

// A critical process must not end at all: it is neither asked nor ended.
TEST_F(FakeWorldTest, GentleNeverAsksACriticalProcess) {
    fake::FakeProcess& critical = WindowedHolder(10, 100);
    critical.critical = fake::Critical::Yes;
    const RunResult run = RunWith({kFile, L"--gentle", L"-y"});
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.out, Record(10) + L"Killing: Pid=10\n" + Record(10));
    EXPECT_EQ(run.err, L"Pid=10 is a critical system process: ending it would stop the "
                       L"machine.\nKill failed: Pid=10\nStill locked by:\n");
    EXPECT_EQ(world.log, (Log{L"scan", L"scan", L"scan"}));
}

TEST_F(FakeWorldTest, GentleFailuresAreTheUsualOnes) {
    fake::FakeProcess& stubborn = WindowedHolder(10, -1);
    stubborn.endOutcome = fake::EndOutcome::NeverEnds;
    const RunResult run = RunWith({kFile, L"--gentle=1", L"-y"});
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.out, Record(10) + L"Closing: Pid=10\nKilling: Pid=10\n" + Record(10));
    EXPECT_EQ(run.err, L"Kill failed: Pid=10\nStill locked by:\n");
}

TEST_F(FakeWorldTest, GentleQuestionSaysTheProcessesAreAskedFirst) {
    WindowedHolder(10, 100);
    WindowedHolder(20, 100);
    world.input = L"n\n";
    RunResult run = RunWith({kFile, L"--gentle"});
    EXPECT_EQ(run.code, 3);
    EXPECT_EQ(run.out, Record(10) + Record(20) +
                           L"\nAbout to ask 2 processes to close, then kill those that remain, "
                           L"to unlock.\nContinue? (y/N): Cancelled.\n");
    EXPECT_EQ(world.log, (Log{L"scan"}));
    world.input = L"y\n";
    world.inputPos = 0;
    run = RunWith({kFile, L"--gentle"});
    EXPECT_EQ(run.code, 0);
    EXPECT_NE(run.out.find(L"Continue? (y/N): Closing: Pid=10\nClosing: Pid=20\nUnlocked.\n"),
              std::wstring::npos);
}

TEST_F(FakeWorldTest, WithoutGentleNobodyIsAsked) {
    WindowedHolder(10, 100);
    const RunResult run = RunWith({kFile, L"-y"});
    EXPECT_EQ(run.out, Record(10) + L"Killing: Pid=10\nUnlocked.\n");
    EXPECT_EQ(world.log, (Log{L"scan", L"scan", L"terminate 10", L"scan"}));
}

TEST_F(FakeWorldTest, GentleWithListAsksNobody) {
    WindowedHolder(10, 100);
    const RunResult run = RunWith({kFile, L"--gentle", L"--list"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, Record(10));
    EXPECT_EQ(world.log, (Log{L"scan"}));
}

TEST_F(FakeWorldTest, GentleJsonSaysWhichClosedAndWhichWereEnded) {
    WindowedHolder(10, 100);
    Holders({{20, fake::EndOutcome::Ends}});
    fake::FakeProcess& stubborn = WindowedHolder(30, -1);
    stubborn.endOutcome = fake::EndOutcome::TerminateFails;
    const RunResult run = RunWith({kFile, L"--gentle=1", L"-y", L"--json"});
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.err, L"");
    const std::string text(run.out.begin(), run.out.end());
    const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(document.is_discarded()) << text;
    EXPECT_EQ(document["closed"], nlohmann::json::array({10}));
    EXPECT_EQ(document["ended"], nlohmann::json::array({20}));
    EXPECT_EQ(document["notEnded"], nlohmann::json::parse(R"([{"pid": 30, "why": "failed"}])"));
    EXPECT_EQ(document["gentle"], true);
    EXPECT_EQ(document["secondScan"]["processes"].size(), 1u);
    // Without --gentle the same members: nobody was asked, so none closed.
    const RunResult plain = RunWith({kFile, L"-y", L"--json"});
    const std::string plainText(plain.out.begin(), plain.out.end());
    const nlohmann::json second = nlohmann::json::parse(plainText, nullptr, false);
    EXPECT_EQ(second["gentle"], false);
    EXPECT_EQ(second["closed"], nlohmann::json::array());
}

// A program asked to close that lets go of the target but keeps running (a
// tray program) is not ended after its time, and the time ends once every
// asked process has exited or let go.
TEST_F(FakeWorldTest, GentleLeavesAProgramThatLetGoRunning) {
    WindowedHolder(10, -1);
    WindowedHolder(20, 1200);
    const std::uint64_t start = world.nowMs;
    fake::At(1500, [this] { world.processes[0].handles.clear(); });
    const RunResult run = RunWith({kFile, L"--gentle", L"--yes"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, Record(10) + Record(20) +
                           L"Closing: Pid=10\nClosing: Pid=20\nPid=10 no longer holds the "
                           L"target: not ended.\nUnlocked.\n");
    EXPECT_EQ(WithoutScans(world.log), (Log{L"close 10", L"close 20", L"exit 20"}));
    EXPECT_EQ(world.nowMs - start, 2000u);
    ASSERT_EQ(world.processes.size(), 1u);
}

// The shell's desktop and taskbars answer WM_CLOSE with the dialog that
// shuts the machine down: never asked. Its folder windows may be.
TEST_F(FakeWorldTest, GentleNeverAsksTheDesktopToClose) {
    fake::FakeProcess& explorer = WindowedHolder(10, -1);
    explorer.windows[0].className = L"CabinetWClass"; // a folder window
    for (const wchar_t* name : {L"Progman", L"Shell_TrayWnd", L"Shell_SecondaryTrayWnd", L""})
        explorer.windows.push_back(fake::FakeWindow{true, false, name, *name == L'\0'});
    const RunResult asked = RunWith({kFile, L"--gentle=1", L"-y"});
    EXPECT_EQ(WithoutScans(world.log), (Log{L"close 10", L"terminate 10"}));
    // Without a folder window it cannot be asked at all.
    fake::FakeProcess& shell = WindowedHolder(20, -1);
    shell.windows[0].className = L"Progman";
    shell.windows.push_back(fake::FakeWindow{true, false, L"Shell_TrayWnd", false});
    world.log.clear();
    const RunResult notAsked = RunWith({kFile, L"--gentle", L"-y"});
    EXPECT_EQ(notAsked.out, Record(20) + L"Killing: Pid=20\nUnlocked.\n");
    EXPECT_EQ(WithoutScans(world.log), (Log{L"terminate 20"}));
}

} // namespace
