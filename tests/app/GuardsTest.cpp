// The run at its edges: a target that is the whole system, the question at a
// terminal that does not see standard output, a long answer, and a standard
// error that cannot be written.
#include "tests/TestSupport.h"

#include <string>
#include <vector>

namespace {

// A holder of the folder, its current directory.
void FolderHolder(win::Pid pid, const std::wstring& folder) {
    fake::AddFile(folder, true);
    fake::FakeProcess& process =
        fake::AddProcess(pid, L"C:\\Apps\\p" + std::to_wstring(pid) + L".exe");
    fake::AddHandle(process, L"\\\\?\\" + folder, fake::Kind::Directory);
}

struct WholeSystemCase {
    std::wstring typed;
    std::wstring held;  // as the holder's handle reads back
    std::wstring shown; // the folder as the refusal names it
    std::wstring what;
};

class WholeSystemTest : public FakeWorldTest,
                        public ::testing::WithParamInterface<WholeSystemCase> {};

TEST_P(WholeSystemTest, IsListedButEndedOnlyAfterAQuestionAnsweredAtATerminal) {
    const WholeSystemCase& c = GetParam();
    world.windowsDirectory = L"C:\\WINDOWS"; // as the system spells it
    FolderHolder(10, c.held);
    const std::wstring record =
        L"Pid=10 Name=p10.exe User=HOST\\user\n  Exe: C:\\Apps\\p10.exe\n  Locks: " + c.held +
        L"\n";
    const std::wstring refusal = L"Refusing to end every process holding " + c.shown +
                                 L": name a folder inside it\n" + c.shown + L" is " + c.what +
                                 L"; to end its holders all the same, run without --yes at a "
                                 L"terminal and answer the question.\n";
    EXPECT_EQ(RunWith({c.typed, L"--list"}).out, record);
    for (const std::vector<std::wstring>& args :
         {std::vector<std::wstring>{c.typed, L"--yes"}, {c.typed, L"-g", L"-y"}}) {
        const RunResult run = RunWith(args);
        EXPECT_EQ(run.code, 1);
        EXPECT_EQ(run.out, record);
        EXPECT_EQ(run.err, refusal);
    }
    // A document is never a question: it lists, and nothing is ended.
    const RunResult document = RunWith({c.typed, L"--json", L"--yes"});
    EXPECT_EQ(document.code, 1);
    EXPECT_EQ(document.err, refusal);
    EXPECT_EQ(document.out.find(L"\"ended\""), std::wstring::npos);
    // An answer from a pipe or a file is no answer to that.
    world.input = L"y\n";
    EXPECT_EQ(RunWith({c.typed}).err, refusal);
    EXPECT_EQ(std::count(world.log.begin(), world.log.end(), L"terminate 10"), 0);
    // Typed at a terminal, after the line that names it.
    world.inputIsTerminal = true;
    world.outputIsTerminal = true;
    world.input = L"y\n";
    world.inputPos = 0;
    const RunResult asked = RunWith({c.typed});
    EXPECT_EQ(asked.code, 0);
    EXPECT_EQ(asked.err, L"Warning: " + c.shown + L" is " + c.what +
                             L": every process listed above would be ended.\n");
    EXPECT_EQ(asked.out, record + L"\nAbout to kill 1 processes to unlock.\nContinue? (y/N): "
                                  L"Killing: Pid=10\nUnlocked.\n");
}

INSTANTIATE_TEST_SUITE_P(
    Table, WholeSystemTest,
    ::testing::Values(WholeSystemCase{L"C:\\", L"C:\\", L"C:\\", L"the root of drive C:"},
                      WholeSystemCase{L"d:\\", L"D:\\", L"D:\\", L"the root of drive D:"},
                      WholeSystemCase{L"C:\\windows", L"C:\\Windows", L"C:\\Windows",
                                      L"the system's own folder"},
                      WholeSystemCase{L"\\\\srv\\data\\", L"\\\\srv\\data\\", L"\\\\srv\\data\\",
                                      L"the root of the share \\\\srv\\data"}));

TEST_F(FakeWorldTest, AFolderInsideTheWholeSystemIsEndedAsAnyOther) {
    world.windowsDirectory = L"C:\\Windows";
    for (const std::wstring folder : {L"C:\\Windows\\Temp", L"C:\\Data", L"\\\\srv\\data\\x"}) {
        fake::Reset();
        world.windowsDirectory = L"C:\\Windows";
        FolderHolder(10, folder);
        const RunResult run = RunWith({folder, L"--yes"});
        EXPECT_EQ(run.code, 0) << folder;
        EXPECT_EQ(run.err, L"") << folder;
    }
}

TEST_F(FakeWorldTest, AQuestionTypedAtATerminalIsSeenThereWhenStandardOutputIsNot) {
    Holders({{10, fake::EndOutcome::Ends}});
    world.input = L"n\n";
    const std::wstring question = L"\nAbout to kill 1 processes to unlock.\nContinue? (y/N): ";
    // A script's run: standard output as it always was, nothing more.
    const RunResult script = RunWith({kFile});
    EXPECT_EQ(script.out, Record(10) + question + L"Cancelled.\n");
    EXPECT_EQ(script.err, L"");
    // At a terminal, with standard output to a file: the same file, and the
    // list and the question on the terminal.
    world.inputIsTerminal = true;
    world.inputPos = 0;
    const RunResult typed = RunWith({kFile});
    EXPECT_EQ(typed.out, script.out);
    EXPECT_EQ(typed.err, Record(10) + question);
    EXPECT_EQ(typed.code, 3);
    // A terminal that sees standard output is asked once.
    world.outputIsTerminal = true;
    world.inputPos = 0;
    EXPECT_EQ(RunWith({kFile}).err, L"");
}

TEST_F(FakeWorldTest, AnAnswerLongerThanALineIsNoAnswer) {
    Holders({{10, fake::EndOutcome::Ends}});
    world.input = L"y" + std::wstring(sys::kLongestInputLine, L' ') + L"\n";
    EXPECT_EQ(RunWith({kFile}).code, 3);
    world.input = L"y" + std::wstring(sys::kLongestInputLine - 1, L' ') + L"\n";
    world.inputPos = 0;
    EXPECT_EQ(RunWith({kFile}).code, 0);
}

// The program's standard output is a file that its shell (cmd) opened for it
// inside the target, and holds while it runs.
struct OwnOutputCase {
    std::wstring target;
    std::vector<std::wstring> args;
    int code;
    std::wstring out;
    std::wstring err;
};

class OwnOutputTest : public FakeWorldTest, public ::testing::WithParamInterface<OwnOutputCase> {};

TEST_P(OwnOutputTest, IsNoHoldOfTheShell) {
    const OwnOutputCase& c = GetParam();
    FolderHolder(10, L"C:\\Data");
    fake::AddFile(L"C:\\Data\\log.txt");
    fake::FakeProcess& shell = fake::AddProcess(50, L"C:\\Windows\\System32\\cmd.exe");
    fake::AddHandle(shell, L"\\\\?\\C:\\Data\\log.txt");
    shell.creationTime = 50;
    world.selfParentPid = 50;
    world.stdHandles[1] = win::CreateFileW(L"C:\\Data\\log.txt", win::kGenericWrite,
                                           win::kFileShareReadWrite, win::kOpenExisting, 0);
    std::vector<std::wstring> args = c.args;
    args.insert(args.begin(), c.target);
    const RunResult run = RunWith(args);
    win::CloseHandle(world.stdHandles[1]);
    EXPECT_EQ(run.code, c.code);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
}

const std::wstring kOwnLog = L"This program's own standard output, C:\\Data\\log.txt, lies inside "
                             L"the target: the shell that opened it for this program is not "
                             L"counted as holding it.\n";
const std::wstring kFolderRecord =
    L"Pid=10 Name=p10.exe User=HOST\\user\n  Exe: C:\\Apps\\p10.exe\n  Locks: C:\\Data\n";

INSTANTIATE_TEST_SUITE_P(
    Table, OwnOutputTest,
    ::testing::Values(
        // The folder: the other holder is ended, and the target is free.
        OwnOutputCase{
            L"C:\\Data", {L"--yes"}, 0, kFolderRecord + L"Killing: Pid=10\nUnlocked.\n", kOwnLog},
        OwnOutputCase{L"C:\\Data",
                      {L"--wait=0"},
                      2,
                      kFolderRecord + kFolderRecord,
                      kOwnLog + L"Still locked by:\n"},
        // The log itself: nobody else holds it, and the program's own hold
        // is no one unseen.
        OwnOutputCase{L"C:\\Data\\log.txt",
                      {L"--yes"},
                      0,
                      L"No locking processes found.\n",
                      kOwnLog +
                          L"This program holds the target itself, as its standard output: "
                          L"whether a process it cannot see holds it too cannot be told.\n"}));

} // namespace
