// Names read through ntdll: the final path of a handle from its object name,
// where the documented call cannot report it for its length. (The names of
// mapped files, at every length, are the module check's, in ModulesTest.)
#include "core/Records.h"
#include "core/System.h"
#include "tests/windows/ScanSupport.h"

#include <string>
#include <vector>

namespace {

const ScanTarget kData{L"C:\\Data\\", true};

TEST_F(FakeWorldTest, AFinalPathTooLongForTheCallIsReadFromTheObjectName) {
    const std::wstring deep = L"C:\\Data\\" + std::wstring(300, L'd') + L"\\a.txt";
    fake::FakeProcess& holder = fake::AddProcess(10, L"C:\\p.exe");
    // Wine's form of a file's object name: the whole path, made a final path.
    fake::AddHandle(holder, L"").objectName = L"\\??\\" + deep;
    // Windows' form is left to the documented call: nothing is made of it here.
    fake::AddHandle(holder, L"").objectName = L"\\Device\\HarddiskVolume1\\Data\\b.txt";
    // A name too short to be a path of that form.
    fake::AddHandle(holder, L"").objectName = L"\\??\\";
    const std::vector<LockingProcess> found = sys::FindLockingProcesses(kData).processes;
    ASSERT_EQ(Pids(found), std::vector<win::Pid>{10});
    EXPECT_EQ(found[0].lockedPaths, std::vector<std::wstring>{deep});
}

} // namespace
