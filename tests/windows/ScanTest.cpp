// The handle snapshot, its walk, and the scan of every process.
#include "core/Records.h"
#include "core/System.h"
#include "tests/windows/ScanSupport.h"

#include <sys/wait.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t kMiB = 0x100000;
constexpr std::uint32_t kScanAccess = 0x1040;
constexpr std::uint32_t kModuleAccess = 0x410;
const ScanTarget kData{L"C:\\Data\\", true};

struct SnapshotCase {
    std::vector<fake::SnapshotReply> replies;
    std::vector<std::uint32_t> offered;
    bool found;
};

class SnapshotTest : public FakeWorldTest, public ::testing::WithParamInterface<SnapshotCase> {};

TEST_P(SnapshotTest, Growth) {
    fake::AddHandle(fake::AddProcess(10, L"C:\\p.exe"), L"\\\\?\\C:\\Data\\a.txt");
    world.snapshotReplies = GetParam().replies;
    const std::vector<LockingProcess> found = sys::FindLockingProcesses(kData).processes;
    EXPECT_EQ(world.offeredSizes, GetParam().offered);
    EXPECT_EQ(found.size(), GetParam().found ? 1u : 0u);
}

const win::Status kMismatch = win::kStatusInfoLengthMismatch;
INSTANTIATE_TEST_SUITE_P(
    Table, SnapshotTest,
    ::testing::Values(
        SnapshotCase{{}, {32 * kMiB}, true},
        SnapshotCase{{{kMismatch, 40 * kMiB}}, {32 * kMiB, 41 * kMiB}, true},
        SnapshotCase{{{kMismatch, 0}, {kMismatch, 0}}, {32 * kMiB, 64 * kMiB, 128 * kMiB}, true},
        SnapshotCase{{{kMismatch, 40 * kMiB}, {kMismatch, 2 * kMiB}},
                     {32 * kMiB, 41 * kMiB, 3 * kMiB},
                     true},
        SnapshotCase{{{kMismatch, 1023 * kMiB}}, {32 * kMiB, 1024 * kMiB}, true},
        SnapshotCase{{{kMismatch, 1023 * kMiB + 1}}, {32 * kMiB}, false},
        SnapshotCase{
            {{kMismatch, 0}, {kMismatch, 0}, {kMismatch, 0}, {kMismatch, 0}, {kMismatch, 0}},
            {32 * kMiB, 64 * kMiB, 128 * kMiB, 256 * kMiB, 512 * kMiB, 1024 * kMiB},
            true},
        SnapshotCase{{{0xC0000022, 0}}, {32 * kMiB}, false},
        SnapshotCase{{{kMismatch, 40 * kMiB}, {0xC0000017, 0}}, {32 * kMiB, 41 * kMiB}, false}));

TEST_F(FakeWorldTest, WalkRules) {
    fake::AddFile(L"C:\\Data", true);
    // 70 holds the target three times in two spellings and has other handles.
    fake::FakeProcess& editor = fake::AddProcess(70, L"C:\\Apps\\ed.exe");
    fake::AddHandle(editor, L"\\\\?\\C:\\Data\\Notes.txt");
    fake::AddHandle(editor, L"\\\\?\\c:\\data\\NOTES.TXT");
    fake::AddHandle(editor, L"", fake::Kind::Pipe);
    fake::AddHandle(editor, L"\\\\?\\C:\\Data\\Notes.txt");
    fake::AddHandle(editor, L"\\\\?\\C:\\Data", fake::Kind::Directory);
    fake::AddHandle(editor, L"\\\\?\\C:\\Elsewhere\\x.txt");
    // 60: a handle that cannot be copied and one whose name cannot be read
    // are passed over; its one good handle still counts.
    fake::FakeProcess& shell = fake::AddProcess(60, L"C:\\Windows\\cmd.exe");
    fake::AddHandle(shell, L"\\\\?\\C:\\Data\\locked.txt").copyable = false;
    fake::AddHandle(shell, L"\\\\?\\C:\\Data\\hidden.txt").nameReadable = false;
    fake::AddHandle(shell, L"", fake::Kind::Char);
    fake::AddHandle(shell, L"\\\\?\\C:\\Data\\sub", fake::Kind::Directory);
    // 50 holds the target but cannot be opened.
    fake::AddHandle(fake::AddProcess(50, L"C:\\svc.exe"), L"\\\\?\\C:\\Data\\a");
    fake::AddHandle(world.processes.back(), L"\\\\?\\C:\\Data\\b");
    world.processes.back().openable = false;
    // The scanning process itself is never listed.
    fake::AddHandle(fake::AddProcess(world.selfPid, L"C:\\Latchsweep.exe"), L"\\\\?\\C:\\Data",
                    fake::Kind::Directory);
    world.snapshotOrder = {{70, 4},  {0, 4},   {60, 4},  {50, 4},           {70, 8},
                           {60, 8},  {60, 12}, {70, 12}, {50, 8},           {60, 16},
                           {70, 16}, {70, 20}, {70, 24}, {world.selfPid, 4}};

    const std::vector<LockingProcess> found = sys::FindLockingProcesses(kData).processes;
    ASSERT_EQ(Pids(found), (std::vector<win::Pid>{60, 70}));
    EXPECT_EQ(found[0].lockedPaths, std::vector<std::wstring>{L"C:\\Data\\sub"});
    EXPECT_EQ(found[0].exePath, L"C:\\Windows\\cmd.exe");
    EXPECT_EQ(found[0].user, L"HOST\\user");
    EXPECT_EQ(found[1].lockedPaths,
              (std::vector<std::wstring>{L"C:\\Data\\Notes.txt", L"C:\\Data"}));

    EXPECT_EQ(world.opens.count({0, kScanAccess}), 0u);
    EXPECT_EQ((world.opens[{50, kScanAccess}]), 2); // tried again, never cached
    EXPECT_EQ((world.opens[{60, kScanAccess}]), 1);
    EXPECT_EQ((world.opens[{70, kScanAccess}]), 1);
    EXPECT_EQ(world.opens.count({world.selfPid, kScanAccess}), 0u);
    EXPECT_EQ(world.imageReads[70], 1);
    EXPECT_EQ(world.tokenOpens[70], 1);
    // Two queries (length, then name) per disk handle that could be copied:
    // 5 of 70's, 2 of 60's; none for the pipe or the character device.
    EXPECT_EQ(world.nameQueries, 2 * 5 + 1 + 2);
}

TEST_F(FakeWorldTest, AQueryThatNeverReturnsIsPassedOver) {
    fake::FakeProcess& server = fake::AddProcess(10, L"C:\\srv.exe");
    fake::AddHandle(server, L"\\\\?\\C:\\Data\\pipe-like").queryHangs = true;
    fake::AddHandle(server, L"\\\\?\\C:\\Data\\log.txt");
    fake::AddHandle(fake::AddProcess(20, L"C:\\ed.exe"), L"\\\\?\\C:\\Data\\a.txt");
    const ScanResult scan = sys::FindLockingProcesses(kData);
    ASSERT_EQ(Pids(scan.processes), (std::vector<win::Pid>{10, 20}));
    EXPECT_EQ(scan.processes[0].lockedPaths, std::vector<std::wstring>{L"C:\\Data\\log.txt"});
    EXPECT_EQ(scan.unreadHandles, 1u);
    EXPECT_EQ(scan.notExamined, 0u);
    leftOpen = 1; // the copy stays with the reader that is stuck on it
}

TEST_F(FakeWorldTest, EveryHandleLeftBehindIsCounted) {
    // Hung handles of two processes, one of them on a handle that would not
    // even have matched: each costs the walk one handle it could not read.
    fake::FakeProcess& server = fake::AddProcess(10, L"C:\\srv.exe");
    fake::AddHandle(server, L"\\\\?\\C:\\Data\\a").queryHangs = true;
    fake::AddHandle(server, L"\\\\?\\C:\\Elsewhere\\b").queryHangs = true;
    fake::FakeProcess& client = fake::AddProcess(20, L"C:\\cl.exe");
    fake::AddHandle(client, L"\\\\?\\C:\\Data\\c").queryHangs = true;
    fake::AddHandle(client, L"\\\\?\\C:\\Data\\d");
    const ScanResult scan = sys::FindLockingProcesses(kData);
    ASSERT_EQ(Pids(scan.processes), std::vector<win::Pid>{20});
    EXPECT_EQ(scan.processes[0].lockedPaths, std::vector<std::wstring>{L"C:\\Data\\d"});
    EXPECT_EQ(scan.unreadHandles, 3u);
    leftOpen = 3;
}

TEST_F(FakeWorldTest, NotExaminedCountsEachRefusedProcessOnce) {
    // Refused for copying handles, at each of its two entries, and for its modules.
    fake::FakeProcess& service = fake::AddProcess(50, L"C:\\svc.exe");
    fake::AddHandle(service, L"\\\\?\\C:\\Data\\a");
    fake::AddHandle(service, L"\\\\?\\C:\\Elsewhere\\b");
    service.openable = false;
    service.openableForModules = false;
    // Refused for copying handles only; its modules are read.
    fake::FakeProcess& noCopies = fake::AddProcess(51, L"C:\\a.exe");
    fake::AddHandle(noCopies, L"\\\\?\\C:\\Elsewhere\\c");
    noCopies.openable = false;
    // Refused for its modules only, and holding no handle at all.
    fake::AddProcess(52, L"C:\\b.exe").openableForModules = false;
    // Seen whole, holding the target.
    fake::AddHandle(fake::AddProcess(53, L"C:\\ed.exe"), L"\\\\?\\C:\\Data\\e");
    // Not counted: the idle process, the scan itself, and a process that is
    // gone by the time it is opened (its entries are still in the snapshot).
    fake::FakeProcess& idle = fake::AddProcess(0, L"");
    fake::AddHandle(idle, L"\\\\?\\C:\\Data\\f");
    idle.openable = false;
    idle.openableForModules = false;
    fake::FakeProcess& self = fake::AddProcess(world.selfPid, L"C:\\Latchsweep.exe");
    fake::AddHandle(self, L"\\\\?\\C:\\Data\\g");
    self.openable = false;
    self.openableForModules = false;
    world.snapshotOrder = {{50, 4}, {51, 4}, {50, 8}, {53, 4}, {0, 4}, {world.selfPid, 4}, {77, 4}};

    const ScanResult scan = sys::FindLockingProcesses(kData);
    EXPECT_EQ(Pids(scan.processes), std::vector<win::Pid>{53});
    EXPECT_EQ(scan.notExamined, 3u);
    EXPECT_EQ(scan.unreadHandles, 0u);
    EXPECT_EQ((world.opens[{50, kScanAccess}]), 2);
    EXPECT_EQ((world.opens[{77, kScanAccess}]), 1);

    // Another scan counts afresh.
    world.processes[0].openable = true;
    world.processes[0].openableForModules = true;
    EXPECT_EQ(sys::FindLockingProcesses(kData).notExamined, 2u);
}

TEST_F(FakeWorldTest, ACountBeyondTheBufferWalksOnlyWholeEntries) {
    fake::AddHandle(fake::AddProcess(10, L"C:\\p.exe"), L"\\\\?\\C:\\Data\\a.txt");
    world.overrideCount = true;
    world.reportedCount = 0xFFFFFFFFFFFFull;
    EXPECT_EQ(Pids(sys::FindLockingProcesses(kData).processes), std::vector<win::Pid>{10});
}

} // namespace

namespace {

// Handles of every kind in one world; the scan copies the File objects only,
// knowing their type index from its own handle in the snapshot, and copies
// all of them when it cannot learn it.
struct TypeCase {
    const char* name;
    bool typeIndexes;        // the snapshot gives type indexes
    bool targetOpens;        // the scan can open a handle of its own
    std::uint16_t fileIndex; // the index of File objects this time
    int duplicates;
};

class TypeFilterTest : public FakeWorldTest, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(TypeFilterTest, OnlyFileHandlesAreCopied) {
    const TypeCase& c = GetParam();
    if (c.targetOpens) fake::AddFile(L"C:\\Data", true);
    world.typeIndexes = c.typeIndexes;
    world.fileTypeIndex = c.fileIndex;
    fake::FakeProcess& editor = fake::AddProcess(10, L"C:\\ed.exe");
    fake::AddHandle(editor, L"", fake::Kind::Event);
    fake::AddHandle(editor, L"\\\\?\\C:\\Data\\a.txt");
    fake::AddHandle(editor, L"", fake::Kind::Event);
    fake::AddHandle(editor, L"", fake::Kind::Pipe);
    fake::AddHandle(editor, L"\\\\?\\C:\\Elsewhere\\b.txt");
    fake::AddHandle(editor, L"", fake::Kind::Event);
    fake::FakeProcess& waiter = fake::AddProcess(20, L"C:\\w.exe");
    fake::AddHandle(waiter, L"", fake::Kind::Event);
    fake::AddHandle(waiter, L"", fake::Kind::Event);
    // A process the caller may not open holding events only.
    fake::FakeProcess& service = fake::AddProcess(30, L"C:\\svc.exe");
    fake::AddHandle(service, L"", fake::Kind::Event);
    service.openable = false;
    service.openableForModules = false;

    const ScanResult result = sys::FindLockingProcesses(kData);
    ASSERT_EQ(Pids(result.processes), std::vector<win::Pid>{10});
    EXPECT_EQ(result.processes[0].lockedPaths, std::vector<std::wstring>{L"C:\\Data\\a.txt"});
    EXPECT_EQ(world.duplicates, c.duplicates);
    EXPECT_EQ(result.notExamined, 1u);
    EXPECT_EQ(result.unreadHandles, 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, TypeFilterTest,
                         ::testing::Values(TypeCase{"learned", true, true, 37, 3},
                                           TypeCase{"learned, another index", true, true, 3, 3},
                                           TypeCase{"no type indexes", false, true, 37, 8},
                                           TypeCase{"no handle of its own", true, false, 37, 8}),
                         [](const ::testing::TestParamInfo<TypeCase>& info) {
                             std::string name = info.param.name;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

// The time guard and the two-call name query, on the first of three handles:
// 10 holds first.txt (the handle under test) and second.txt, 20 third.txt.
struct GuardCase {
    const char* name;
    bool answersLate;
    int queryDelayMs;
    std::wstring pathAtSecondCall;
    std::vector<std::wstring> pathsOf10;
    std::uint64_t unreadHandles;
};

class GuardTest : public FakeWorldTest, public ::testing::WithParamInterface<GuardCase> {};

TEST_P(GuardTest, WalkGoesOn) {
    const GuardCase& c = GetParam();
    fake::FakeProcess& editor = fake::AddProcess(10, L"C:\\ed.exe");
    fake::FakeHandle& first = fake::AddHandle(editor, L"\\\\?\\C:\\Data\\first.txt");
    first.answersLate = c.answersLate;
    first.queryDelayMs = c.queryDelayMs;
    first.pathAtSecondCall = c.pathAtSecondCall;
    fake::AddHandle(editor, L"\\\\?\\C:\\Data\\second.txt");
    fake::AddHandle(fake::AddProcess(20, L"C:\\viewer.exe"), L"\\\\?\\C:\\Data\\third.txt");

    const ScanResult result = sys::FindLockingProcesses(kData);
    // A reader left behind on a late answer records nothing when it comes.
    fake::ReleaseLateAnswers();
    ASSERT_EQ(Pids(result.processes), (std::vector<win::Pid>{10, 20}));
    EXPECT_EQ(result.processes[0].lockedPaths, c.pathsOf10);
    EXPECT_EQ(result.processes[0].exePath, L"C:\\ed.exe");
    EXPECT_EQ(result.processes[1].lockedPaths, std::vector<std::wstring>{L"C:\\Data\\third.txt"});
    EXPECT_EQ(result.unreadHandles, c.unreadHandles);
}

const std::wstring kSecond = L"C:\\Data\\second.txt";
INSTANTIATE_TEST_SUITE_P(
    Table, GuardTest,
    ::testing::Values(
        GuardCase{"AnswerAfterTheLimit", true, 0, L"", {kSecond}, 1},
        GuardCase{"SlowWithinTheLimit", false, 20, L"", {L"C:\\Data\\first.txt", kSecond}, 0},
        GuardCase{
            "NameGrewBetweenCalls", false, 0, L"\\\\?\\C:\\Data\\first.txt.grown", {kSecond}, 0},
        GuardCase{"NameShrankBetweenCalls",
                  false,
                  0,
                  L"\\\\?\\C:\\Data\\f.txt",
                  {L"C:\\Data\\f.txt", kSecond},
                  0}),
    [](const ::testing::TestParamInfo<GuardCase>& info) { return std::string(info.param.name); });

// The snapshot buffer refused: the run ends at once, saying why, with the
// code of its own (the low byte of STATUS_NO_MEMORY, as a parent under Wine
// sees it), outside the program's exit codes.
TEST_F(FakeWorldTest, NoMemoryForTheSnapshotEndsTheRunOutsideTheExitCodes) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto outsideTheContract = [](int status) {
        return WIFEXITED(status) && WEXITSTATUS(status) == 0x17;
    };
    fake::AddHandle(fake::AddProcess(10, L"C:\\p.exe"), L"\\\\?\\C:\\Data\\a.txt");
    world.memoryRefusedFrom = 32 * kMiB;
    EXPECT_EXIT(sys::FindLockingProcesses(kData), outsideTheContract,
                "^Out of memory: no room for the system's handle snapshot\\.\n$");
    // The first offer granted, the larger one the system asks for refused.
    world.memoryRefusedFrom = 40 * kMiB;
    world.snapshotReplies = {{win::kStatusInfoLengthMismatch, 40 * kMiB}};
    EXPECT_EXIT(sys::FindLockingProcesses(kData), outsideTheContract,
                "^Out of memory: no room for the system's handle snapshot\\.\n$");
    world.memoryRefusedFrom = SIZE_MAX;
    EXPECT_EQ(Pids(sys::FindLockingProcesses(kData).processes), std::vector<win::Pid>{10});
}

} // namespace

// The look at listed processes alone: the same instances that still hold the
// target, no other holder, no process that let go or whose pid passed on.
TEST_F(FakeWorldTest, RescanKeepsOnlyListedInstancesThatStillHold) {
    const ScanTarget file{L"C:\\Data\\a.txt", false};
    fake::AddFile(file.path);
    for (const win::Pid pid : {10u, 20u, 30u, 40u})
        fake::AddHandle(fake::AddProcess(pid, L"C:\\p.exe"), L"\\\\?\\C:\\Data\\a.txt");
    const std::vector<LockingProcess> listed = sys::FindLockingProcesses(file).processes;
    ASSERT_EQ(Pids(listed), (std::vector<win::Pid>{10, 20, 30, 40}));
    world.processes[1].handles.clear();  // 20 let go
    world.processes[2].creationTime = 7; // 30 is another process now
    fake::AddHandle(fake::AddProcess(50, L"C:\\q.exe"), L"\\\\?\\C:\\Data\\a.txt");
    const std::vector<LockingProcess> again =
        sys::RescanProcesses(file, {listed[0], listed[1], listed[2]}).processes;
    EXPECT_EQ(Pids(again), (std::vector<win::Pid>{10}));
    EXPECT_EQ(world.opens.count({50, kModuleAccess}), 0u) << "an unlisted process was examined";
}
