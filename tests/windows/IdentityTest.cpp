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
    fake::FakeProcess& noDomain = fake::AddProcess(4, L"C:\\a.exe");
    noDomain.domain = L"";
    noDomain.account = L"SYSTEM";
    fake::FakeProcess& unknown = fake::AddProcess(5, L"C:\\a.exe");
    unknown.accountKnown = false;
    fake::FakeProcess& longAccount = fake::AddProcess(6, L"C:\\a.exe");
    longAccount.account = std::wstring(256, L'a');
    fake::FakeProcess& system = fake::AddProcess(7, L"C:\\a.exe");
    system.domain = L"NT AUTHORITY";
    system.account = L"SYSTEM";
    for (fake::FakeProcess* process :
         {&longName, &fits, &noToken, &noDomain, &unknown, &longAccount, &system})
        fake::AddHandle(*process, L"\\\\?\\C:\\Data\\a.txt");

    const std::vector<LockingProcess> found = sys::FindLockingProcesses(kData).processes;
    ASSERT_EQ(found.size(), 7u);
    EXPECT_EQ(found[0].exePath, L"");
    EXPECT_EQ(found[1].exePath.size(), 1023u);
    EXPECT_EQ(found[2].user, L"");
    EXPECT_EQ(found[3].user, L"\\SYSTEM");
    EXPECT_EQ(found[4].user, L"");
    EXPECT_EQ(found[5].user, L"");
    EXPECT_EQ(found[6].user, L"NT AUTHORITY\\SYSTEM");
}

} // namespace
