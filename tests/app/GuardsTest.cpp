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

} // namespace
