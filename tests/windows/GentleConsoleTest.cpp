// --gentle and console programs: a holder with a console of its own is asked
// through it with Ctrl+C (Ctrl+Break where Ctrl+C cannot be sent); the tool's own console, and any
// console where the event would reach a bystander, is never sent one; the tool goes back to its own
// console afterwards, its standard streams on it again.
#include "tests/TestSupport.h"

#include <string>
#include <vector>

namespace {

using Log = std::vector<std::wstring>;

// The tool runs on console 1 from a shell that holds nothing.
void ToolOnConsole(fake::World& world) {
    world.console = 1;
    fake::AddProcess(900, L"C:\\Windows\\cmd.exe").console = 1;
    world.stdHandles[0] = fake::ConsoleHandle(1, true);
    world.stdHandles[1] = fake::ConsoleHandle(1, false);
    world.stdHandles[2] = fake::ConsoleHandle(1, false);
}

fake::FakeProcess& ConsoleHolder(win::Pid pid, int console, std::int64_t breakEndsAfterMs) {
    Holders({{pid, fake::EndOutcome::Ends}});
    fake::FakeProcess& process = fake::TheWorld().processes.back();
    process.console = console;
    process.breakEndsAfterMs = breakEndsAfterMs;
    return process;
}

TEST_F(FakeWorldTest, GentleAsksAConsoleProgramThroughAConsoleItHasToItself) {
    ToolOnConsole(world);
    ConsoleHolder(20, 2, 300); // alone on its console: asked
    ConsoleHolder(30, 1, 0);   // on the tool's own console: never sent the event
    ConsoleHolder(40, 3, 0);   // shares its console with a bystander
    fake::AddProcess(41, L"C:\\Apps\\bystander.exe").console = 3;
    ConsoleHolder(50, 4, -1); // asked, but stays
    const RunResult run = RunWith({kFile, L"--gentle=2", L"--yes"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, Record(20) + Record(30) + Record(40) + Record(50) +
                           L"Closing: Pid=20\nClosing: Pid=50\nKilling: Pid=30\n"
                           L"Killing: Pid=40\nKilling: Pid=50\nUnlocked.\n");
    EXPECT_EQ(world.log, (Log{L"scan", L"ctrl-c 2", L"pause 1000", L"ctrl-c 4", L"pause 1000",
                              L"scan", L"terminate 30", L"terminate 40", L"exit 20", L"scan",
                              L"scan", L"terminate 50", L"scan"}));
    EXPECT_FALSE(world.brokenOff);
    // Back on its own console, every standard stream on it again.
    EXPECT_EQ(world.console, 1);
    EXPECT_EQ(world.stdHandles[0], fake::ConsoleHandle(1, true));
    EXPECT_EQ(world.stdHandles[1], fake::ConsoleHandle(1, false));
    EXPECT_EQ(world.stdHandles[2], fake::ConsoleHandle(1, false));
    // The bystander and the shell still run.
    std::vector<win::Pid> running;
    for (const fake::FakeProcess& process : world.processes)
        running.push_back(process.pid);
    EXPECT_EQ(running, (std::vector<win::Pid>{900, 41}));
}

TEST_F(FakeWorldTest, GentleSendsCtrlBreakWhereCtrlCCannotBeSent) {
    ToolOnConsole(world);
    world.consoleTakesCtrlC = false;
    ConsoleHolder(20, 2, 300);
    const RunResult run = RunWith({kFile, L"--gentle=2", L"--yes"});
    EXPECT_EQ(run.out, Record(20) + L"Closing: Pid=20\nUnlocked.\n");
    EXPECT_EQ(world.log, (Log{L"scan", L"break 2", L"pause 1000", L"exit 20", L"scan"}));
    EXPECT_FALSE(world.brokenOff);
    EXPECT_EQ(world.console, 1);
}

TEST_F(FakeWorldTest, GentleLeavesConsolesAloneWhenTheToolCouldNotGoBackToItsOwn) {
    // Alone on its console, the tool would lose it by leaving it.
    world.console = 1;
    world.stdHandles[1] = fake::ConsoleHandle(1, false);
    ConsoleHolder(20, 2, 300);
    const RunResult run = RunWith({kFile, L"--gentle=2", L"--yes"});
    EXPECT_EQ(run.out, Record(20) + L"Killing: Pid=20\nUnlocked.\n");
    EXPECT_EQ(world.log, (Log{L"scan", L"scan", L"terminate 20", L"scan"}));
    EXPECT_EQ(world.console, 1);
}

TEST_F(FakeWorldTest, GentleMayLeaveAConsoleOfItsOwnThatNoneOfItsStreamsIs) {
    // Alone on a console it does not write to: leaving it costs nothing.
    world.console = 1;
    world.stdHandles[1] = 0x77;
    world.stdHandles[2] = 0x78;
    ConsoleHolder(20, 2, 300);
    const RunResult run = RunWith({kFile, L"--gentle=2", L"--yes"});
    EXPECT_EQ(run.out, Record(20) + L"Closing: Pid=20\nUnlocked.\n");
    EXPECT_EQ(world.log, (Log{L"scan", L"ctrl-c 2", L"pause 1000", L"exit 20", L"scan"}));
    // Given back as they were, whatever attaching made of them.
    EXPECT_EQ(world.stdHandles[0], 0u);
    EXPECT_EQ(world.stdHandles[1], 0x77u);
    EXPECT_EQ(world.stdHandles[2], 0x78u);
    EXPECT_FALSE(world.brokenOff);
}

TEST_F(FakeWorldTest, GentleWithoutAConsoleOfItsOwnStillAsksThroughTheHolders) {
    // Its streams are pipes: nothing to go back to, nothing opened again.
    world.stdHandles[1] = 0x77;
    ConsoleHolder(20, 2, 300);
    const RunResult run = RunWith({kFile, L"--gentle=2", L"--yes"});
    EXPECT_EQ(run.out, Record(20) + L"Closing: Pid=20\nUnlocked.\n");
    EXPECT_EQ(world.log, (Log{L"scan", L"ctrl-c 2", L"pause 1000", L"exit 20", L"scan"}));
    EXPECT_EQ(world.console, 0);
    EXPECT_EQ(world.stdHandles[1], 0x77u);
    EXPECT_FALSE(world.brokenOff);
}

} // namespace
