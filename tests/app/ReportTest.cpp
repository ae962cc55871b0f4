// The report of the holders, and what a scan could not examine.
#include "core/PathRules.h"
#include "tests/TestSupport.h"

#include <cstdint>
#include <string>
#include <vector>

namespace {

struct ReportCase {
    LockingProcess process;
    std::wstring lines;
};

class ReportTest : public FakeWorldTest, public ::testing::WithParamInterface<ReportCase> {};

TEST_P(ReportTest, Lines) {
    PrintProcesses({GetParam().process});
    EXPECT_EQ(world.out, GetParam().lines);
}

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
                   L"Pid=4294967295 Name=tool.exe User=\\u\n  Exe: tool.exe\n  Locks: C:\\a\n"},
        // A host of services, one line each after the Exe line; a container.
        ReportCase{{11,
                    L"C:\\W\\svchost.exe",
                    L"NT AUTHORITY\\SYSTEM",
                    {L"C:\\a"},
                    {},
                    {L"Dnscache", L"LanmanWorkstation"}},
                   L"Pid=11 Name=svchost.exe User=NT AUTHORITY\\SYSTEM\n  Exe: C:\\W\\svchost.exe\n"
                   L"  Service: Dnscache\n  Service: LanmanWorkstation\n  Locks: C:\\a\n"},
        ReportCase{{12, L"", L"", {L"/a"}, {}, {L"web.service"}, L"f00d"},
                   L"Pid=12 Name=<unknown> User=<unknown>\n  Service: web.service\n"
                   L"  Container: f00d\n  Locks: /a\n"}));

// Names, accounts and paths with control characters are quoted, so that no
// name can forge a line of the report or reach the terminal raw; every other
// text is written as it is.
struct ShownCase {
    std::wstring text;
    std::wstring shown;
};

class ShownTest : public ::testing::TestWithParam<ShownCase> {};

TEST_P(ShownTest, QuotesExactlyTheTextsThatNeedIt) {
    EXPECT_EQ(Shown(GetParam().text), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ShownTest,
    ::testing::Values(
        ShownCase{L"C:\\Data\\a.txt", L"C:\\Data\\a.txt"},
        ShownCase{L"/tmp/it's \\x1b here", L"/tmp/it's \\x1b here"}, ShownCase{L"", L""},
        // Not control characters: the raw bytes of a name that is not UTF-8,
        // and letters past U+009F.
        ShownCase{std::wstring(L"/d/") + wchar_t(0xDC9B) + L"\u00e9",
                  std::wstring(L"/d/") + wchar_t(0xDC9B) + L"\u00e9"},
        ShownCase{L"fake\nPid=1 Name=init User=root\n  Locks: secret",
                  L"$'fake\\x0aPid=1 Name=init User=root\\x0a  Locks: secret'"},
        ShownCase{L"C:\\a\x1b[2Jb", L"$'C:\\\\a\\x1b[2Jb'"},
        ShownCase{L"it's\t", L"$'it\\'s\\x09'"},
        ShownCase{std::wstring(L"a") + wchar_t(0) + L"\x1f\x7f", L"$'a\\x00\\x1f\\x7f'"},
        ShownCase{L"\u0080\u009b\u00a0", L"$'\\u0080\\u009b\u00a0'"},
        // Format characters that reorder or hide text: each one of them is
        // quoted, their neighbours (U+061B, U+200D, U+2029, U+202F, U+2065,
        // U+206A) are not.
        ShownCase{L"photo\u202Egnp.exe", L"$'photo\\u202egnp.exe'"},
        ShownCase{L"\u061C\u200E\u200F\u202A\u202B\u202C\u202D\u202E\u2066\u2067\u2068\u2069",
                  L"$'\\u061c\\u200e\\u200f\\u202a\\u202b\\u202c\\u202d\\u202e\\u2066\\u2067"
                  L"\\u2068\\u2069'"},
        ShownCase{L"\u061B\u200D\u2029\u202F\u2065\u206A", L"\u061B\u200D\u2029\u202F\u2065\u206A"},
        // A name that reads as quoted is quoted itself.
        ShownCase{L"$'x'", L"$'$\\'x\\''"}, ShownCase{L"$x", L"$x"}));

TEST_F(FakeWorldTest, AForgedHolderStaysInItsOwnLine) {
    PrintProcesses({{7,
                     L"C:\\Apps\\e\x1b]0;x\x07"
                     L"d.exe",
                     L"HOST\\me\r",
                     {L"C:\\fake\nPid=1 Name=init User=root\n  Locks: secret"}}});
    EXPECT_EQ(world.out,
              L"Pid=7 Name=$'e\\x1b]0;x\\x07d.exe' User=$'HOST\\\\me\\x0d'\n"
              L"  Exe: $'C:\\\\Apps\\\\e\\x1b]0;x\\x07d.exe'\n"
              L"  Locks: $'C:\\\\fake\\x0aPid=1 Name=init User=root\\x0a  Locks: secret'\n");
}

// The line about the caller's own shell quotes its name as the report does.
TEST_F(FakeWorldTest, TheCallersLineQuotesItsName) {
    LockingProcess shell{7, L"C:\\Apps\\sh\x1b[2J.exe", L"HOST\\me", {kFile}};
    shell.lockedHow = {HoldKind::Open};
    EXPECT_EQ(CallerLine({shell, sys::CallerRelation::Parent}, ScanTarget{kFile}, false)
                  .find(L"Pid=7 Name=$'sh\\x1b[2J.exe' holds"),
              0u);
}

// A folder held through many paths goes out in blocks: every line whole and
// in order, a path longer than a block among them, nothing left unflushed.
TEST_F(FakeWorldTest, ALongReportIsWrittenWholeAndFlushed) {
    LockingProcess holder{21, L"C:\\Apps\\ed.exe", L"HOST\\me", {}};
    std::wstring expected = L"Pid=21 Name=ed.exe User=HOST\\me\n  Exe: C:\\Apps\\ed.exe\n";
    for (int i = 0; i < 5000; ++i) {
        holder.lockedPaths.push_back(L"C:\\Data\\file-" + std::to_wstring(i) + L".txt");
        if (i == 2500) holder.lockedPaths.push_back(L"C:\\Data\\" + std::wstring(70000, L'x'));
    }
    for (const std::wstring& path : holder.lockedPaths)
        expected += L"  Locks: " + path + L"\n";
    const LockingProcess other{22, L"", L"", {L"C:\\Data\\last.txt"}};
    expected += L"Pid=22 Name=<unknown> User=<unknown>\n  Locks: C:\\Data\\last.txt\n";
    PrintProcesses({holder, other});
    EXPECT_TRUE(world.out == expected)
        << "written " << world.out.size() << " units of " << expected.size();
    EXPECT_TRUE(world.outPending.empty());
}

// Paths kept as the system's bytes are reported as their wide text would be:
// plain ones as they are, the rest quoted; every line in order, around a
// path longer than a block, beside the other lines of the record.
TEST_F(FakeWorldTest, PathsKeptAsBytesAreReportedAsTheirText) {
    NativePathSet set;
    const std::vector<std::string> odd = {"$'x'", "/d/a\nb", "/d/caf\xc3\xa9", "/d/\x7f",
                                          "/d/e\xe2\x80\xaegnp", "/d/" + std::string(70000, 'x')};
    for (int i = 0; i < 5000; ++i) {
        AddUniqueNativePath(set, "/d/file-" + std::to_string(i) + ".txt");
        if (i % 1000 == 500) AddUniqueNativePath(set, odd[static_cast<std::size_t>(i / 1000)]);
    }
    AddUniqueNativePath(set, odd.back());
    LockingProcess native{21, L"/usr/bin/ed", L"me", {}};
    MoveNativePathsInto(set, native);
    native.locks.push_back(HeldLock{L"/d/file-7.txt", LockKind::Flock, true});
    LockingProcess wide = native;
    WidenLockedPaths(wide);
    const LockingProcess other{22, L"", L"", {L"/d/last.txt"}};
    PrintProcesses({wide, other});
    const std::wstring expected = world.out;
    EXPECT_NE(expected.find(L"  Locks: $'/d/a\\x0ab'\n"), std::wstring::npos);
    world.out.clear();
    PrintProcesses({native, other});
    EXPECT_TRUE(world.out == expected)
        << "written " << world.out.size() << " units of " << expected.size();
    EXPECT_TRUE(world.outPending.empty());
}

// What the scan could not examine, told after the report on standard error.
struct UnexaminedCase {
    int refusedProcesses; // processes the caller may not open
    int hungHandles;      // handles whose queries never return
    bool fullRights;
    bool linuxRules;
    std::wstring err;
};

class UnexaminedTest : public FakeWorldTest,
                       public ::testing::WithParamInterface<UnexaminedCase> {};

TEST_P(UnexaminedTest, OneLinePerCountAfterTheReport) {
    const UnexaminedCase& c = GetParam();
    if (c.linuxRules) fake::UseLinuxRules();
    const std::wstring target = c.linuxRules ? L"/data/a.txt" : kFile;
    const std::wstring reported = c.linuxRules ? target : L"\\\\?\\" + target;
    fake::AddFile(target);
    world.fullRights = c.fullRights;
    for (int i = 0; i < c.refusedProcesses; ++i) {
        fake::FakeProcess& hidden = fake::AddProcess(100 + i, L"C:\\svc.exe");
        fake::AddHandle(hidden, reported);
        hidden.openable = false;
        hidden.openableForModules = false;
    }
    for (int i = 0; i < c.hungHandles; ++i)
        fake::AddHandle(fake::AddProcess(200 + i, L"C:\\srv.exe"), reported).queryHangs = true;
    leftOpen = c.hungHandles;

    // Nothing found: the line follows "No locking processes found.", unless
    // the system tells that what the scan could not see holds the file.
    RunResult run = RunWith({target});
    const bool unseen = c.refusedProcesses + c.hungHandles > 0;
    const std::wstring account = c.linuxRules ? L"root" : L"administrator";
    EXPECT_EQ(run.code, unseen ? 2 : 0);
    EXPECT_EQ(run.out, unseen ? L"" : L"No locking processes found.\n");
    EXPECT_EQ(run.err,
              (unseen ? L"A process that this account cannot see holds the target" +
                            (c.fullRights ? L"." : L"; run as " + account + L" to see it.") + L"\n"
                      : L"") +
                  c.err);

    // A holder found and listed: the line follows the report.
    fake::FakeProcess& editor = fake::AddProcess(10, c.linuxRules ? L"/usr/bin/ed" : L"C:\\ed.exe");
    fake::AddHandle(editor, reported);
    run = RunWith({target, L"--list"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out.find(L"Pid=10 Name=ed"), 0u) << run.out;
    EXPECT_EQ(run.err, c.err);
    leftOpen = 2 * c.hungHandles;
}

const std::wstring kOneHandle = L"1 handle did not answer in time and could not be examined; a "
                                L"process holding the target through it is not listed.\n";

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
        // Running elevated already: the count, without the advice. Protected
        // processes refuse even an administrator.
        UnexaminedCase{2, 0, true, false,
                       L"2 processes could not be examined, even with this account's rights.\n"},
        UnexaminedCase{0, 1, false, false, kOneHandle},
        UnexaminedCase{0, 1, true, false, kOneHandle},
        UnexaminedCase{1, 2, false, false,
                       kOneProcess +
                           L"2 handles did not answer in time and could not be examined; a "
                           L"process holding the target through them is not listed.\n"}));

// Processes left unexamined for another reason than the caller's rights are
// told apart, each with its reason; the advice to gain rights counts the rest.
TEST_F(FakeWorldTest, ProcessesNotExaminedForOtherReasonsAreToldSo) {
    ScanResult scan;
    scan.notExamined = 5;
    scan.notExaminedTimedOut = 1;
    scan.notExaminedLongPaths = 2;
    PrintUnexamined(scan);
    EXPECT_EQ(world.err, L"2 processes could not be examined with this account's rights; run as "
                         L"administrator to include them.\n"
                         L"1 process could not be examined: a filesystem did not answer in time.\n"
                         L"2 processes could not be examined: paths too long to read.\n");
    world.err.clear();
    scan.notExamined = 3;
    PrintUnexamined(scan);
    EXPECT_EQ(world.err, L"1 process could not be examined: a filesystem did not answer in time.\n"
                         L"2 processes could not be examined: paths too long to read.\n");
}

} // namespace
