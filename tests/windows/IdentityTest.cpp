// The image path and account of a found process.
#include "core/Records.h"
#include "core/System.h"
#include "tests/windows/ScanSupport.h"

namespace {

const ScanTarget kData{L"C:\\Data\\", true};

TEST_F(FakeWorldTest, IdentityFailuresLeaveFieldsEmpty) {
    fake::FakeProcess& longName = fake::AddProcess(1, L"C:\\" + std::wstring(1021, L'x'));
    fake::FakeProcess& fits = fake::AddProcess(2, L"C:\\" + std::wstring(1020, L'x'));
    fake::FakeProcess& noToken = fake::AddProcess(3, L"C:\\a.exe");
    noToken.tokenOpenable = false;
    fake::FakeProcess& noDomain = fake::AddProcess(9, L"C:\\a.exe");
    noDomain.domain = L"";
    noDomain.account = L"SYSTEM";
    fake::FakeProcess& unknown = fake::AddProcess(5, L"C:\\a.exe");
    unknown.accountKnown = false;
    fake::FakeProcess& longAccount = fake::AddProcess(6, L"C:\\a.exe");
    longAccount.account = std::wstring(256, L'a');
    fake::FakeProcess& system = fake::AddProcess(7, L"C:\\a.exe");
    system.domain = L"NT AUTHORITY";
    system.account = L"SYSTEM";
    fake::FakeProcess& deep = fake::AddProcess(8, L"C:\\" + std::wstring(20000, L'y'));
    for (fake::FakeProcess* process :
         {&longName, &fits, &noToken, &noDomain, &unknown, &longAccount, &system, &deep})
        fake::AddHandle(*process, L"\\\\?\\C:\\Data\\a.txt");

    const std::vector<LockingProcess> found = sys::FindLockingProcesses(kData).processes;
    ASSERT_EQ(found.size(), 8u);
    // Longer than the first buffer: read again with room for it.
    EXPECT_EQ(found[0].exePath, longName.imagePath);
    EXPECT_EQ(found[1].exePath.size(), 1023u);
    EXPECT_EQ(found[2].user, L"");
    EXPECT_EQ(found[3].user, L"");
    EXPECT_EQ(found[4].user, L"");
    EXPECT_EQ(found[5].user, L"NT AUTHORITY\\SYSTEM");
    EXPECT_EQ(found[6].exePath, deep.imagePath);
    EXPECT_EQ(found[7].user, L"\\SYSTEM");
}

TEST_F(FakeWorldTest, EachAccountIsLookedUpOncePerScan) {
    // Five holders: three run as one account, two as accounts of their own.
    for (const win::Pid pid : {1u, 2u, 3u, 5u, 6u}) {
        fake::FakeProcess& process = fake::AddProcess(pid, L"C:\\a.exe");
        if (pid <= 3) process.accountId = 900;
        process.account = L"user" + std::to_wstring(pid <= 3 ? 900 : pid);
        fake::AddHandle(process, L"\\\\?\\C:\\Data\\a.txt");
    }
    for (int scan = 1; scan <= 2; ++scan) {
        const std::vector<LockingProcess> found = sys::FindLockingProcesses(kData).processes;
        ASSERT_EQ(found.size(), 5u);
        for (const LockingProcess& process : found)
            EXPECT_EQ(process.user,
                      L"HOST\\user" + std::to_wstring(process.pid <= 3 ? 900 : process.pid));
        EXPECT_EQ(world.accountLookups, 3 * scan);
    }
}

// A lookup that stalls (a domain account whose controller does not answer,
// an image path, a name on an offline share) is given up after its time: its
// field stays empty, it is counted, and the scan goes on with the rest.
TEST_F(FakeWorldTest, ALookupThatDoesNotAnswerInTimeLeavesItsFieldEmpty) {
    fake::AddFile(L"C:\\Data", true);
    fake::FakeProcess& stalled = fake::AddProcess(1, L"C:\\slow.exe");
    stalled.lookupsAnswerLate = true;
    fake::AddHandle(stalled, L"\\\\?\\C:\\Data\\a.txt");
    fake::AddHandle(fake::AddProcess(2, L"C:\\quick.exe"), L"\\\\?\\C:\\Data\\a.txt");
    // The library's name lies outside the folder; its final form, inside,
    // cannot be had in time.
    fake::AddFile(L"S:\\lib.dll");
    world.finalPaths[L"S:\\lib.dll"] = L"\\\\?\\C:\\Data\\lib.dll";
    world.lateFiles = {L"S:\\lib.dll"};
    fake::AddProcess(3, L"C:\\user.exe").modules = {L"S:\\lib.dll"};

    const ScanResult scan = sys::FindLockingProcesses(kData);
    ASSERT_EQ(Pids(scan.processes), (std::vector<win::Pid>{1, 2}));
    EXPECT_EQ(scan.processes[0].exePath, L"");
    EXPECT_EQ(scan.processes[0].user, L"");
    EXPECT_EQ(scan.processes[1].exePath, L"C:\\quick.exe");
    EXPECT_EQ(scan.processes[1].user, L"HOST\\user");
    EXPECT_EQ(scan.unreadLookups, 3u);
    EXPECT_EQ(scan.unreadHandles, 0u);

    // The report tells it after the list.
    const RunResult run = RunWith({L"C:\\Data", L"--list"});
    EXPECT_EQ(run.code, 0);
    EXPECT_NE(run.err.find(L"3 lookups of an image path, an account or a file name did not "
                           L"answer in time; what they would have told is left out.\n"),
              std::wstring::npos)
        << ::testing::PrintToString(run.err);
    fake::ReleaseLateAnswers();
}

} // namespace
