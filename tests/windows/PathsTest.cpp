// Resolving the target, and a file by whichever of its names.
#include "windows/Paths.h"
#include "core/Records.h"
#include "core/System.h"
#include "tests/windows/ScanSupport.h"

namespace {

TEST_F(FakeWorldTest, ResolveTarget) {
    fake::AddFile(L"C:\\Data", true);
    fake::AddFile(L"C:\\Data\\a.txt");
    fake::AddFile(L"C:\\", true);
    struct Case {
        std::wstring typed;
        std::wstring path;
        bool isDirectory;
    };
    for (const Case& c :
         {Case{L"C:\\Data", L"C:\\Data\\", true}, Case{L"C:\\Data\\", L"C:\\Data\\", true},
          Case{L"C:/Data", L"C:\\Data\\", true}, Case{L"C:\\", L"C:\\", true},
          Case{L"C:\\Data\\a.txt", L"C:\\Data\\a.txt", false},
          Case{L"C:\\Data\\gone.txt", L"C:\\Data\\gone.txt", false},
          Case{L"gone.txt", L"C:\\Work\\gone.txt", false}}) {
        const ScanTarget target = winsys::ResolvePath(c.typed);
        EXPECT_EQ(target.path, c.path) << ::testing::PrintToString(c.typed);
        EXPECT_EQ(target.isDirectory, c.isDirectory) << ::testing::PrintToString(c.typed);
    }
}

TEST_F(FakeWorldTest, AnExistingTargetTakesTheSpellingOfItsHandles) {
    // A short name, a second drive letter and the \\?\ prefix all read back as
    // the final path the system reports for open handles.
    fake::AddFile(L"C:\\PROGRA~1", true);
    world.finalPaths[L"C:\\PROGRA~1"] = L"\\\\?\\C:\\Program Files";
    fake::AddFile(L"Q:\\a.txt");
    world.finalPaths[L"Q:\\a.txt"] = L"\\\\?\\Z:\\srv\\a.txt";
    fake::AddFile(L"\\\\?\\C:\\b.txt");
    world.finalPaths[L"\\\\?\\C:\\b.txt"] = L"\\\\?\\C:\\b.txt";
    fake::AddFile(L"\\\\files\\share\\c.txt");
    world.finalPaths[L"\\\\files\\share\\c.txt"] = L"\\\\?\\UNC\\files\\share\\c.txt";
    EXPECT_EQ(winsys::ResolvePath(L"C:\\PROGRA~1").path, L"C:\\Program Files\\");
    EXPECT_EQ(winsys::ResolvePath(L"Q:\\a.txt").path, L"Z:\\srv\\a.txt");
    EXPECT_EQ(winsys::ResolvePath(L"\\\\?\\C:\\b.txt").path, L"C:\\b.txt");
    EXPECT_EQ(winsys::ResolvePath(L"\\\\files\\share\\c.txt").path, L"\\\\files\\share\\c.txt");
}

// ---- Hard links ----

// B.txt and A.txt in C:\Data are two names of one file; other files share
// its index on another volume, or its volume with another index.
class HardLinks : public FakeWorldTest {
  protected:
    void SetUp() override {
        FakeWorldTest::SetUp();
        fake::AddFile(L"C:\\Data\\B.txt");
        world.fileIds[L"\\\\?\\C:\\Data\\B.txt"] = {7, 0x100000042, 2};
        world.fileIds[L"\\\\?\\C:\\Data\\A.txt"] = {7, 0x100000042, 2};
        world.fileIds[L"\\\\?\\C:\\Data\\other.txt"] = {7, 0x100000043, 1};
        world.fileIds[L"\\\\?\\D:\\A.txt"] = {8, 0x100000042, 1};
        world.fileIds[L"\\\\?\\C:\\Data"] = {7, 5, 1};
        fake::AddHandle(fake::AddProcess(10, L"C:\\ed.exe"), L"\\\\?\\C:\\Data\\A.txt");
        fake::AddHandle(fake::AddProcess(11, L"C:\\ed.exe"), L"\\\\?\\C:\\Data\\other.txt");
        fake::AddHandle(fake::AddProcess(12, L"C:\\ed.exe"), L"\\\\?\\D:\\A.txt");
        fake::AddHandle(fake::AddProcess(13, L"C:\\ed.exe"), L"\\\\?\\C:\\Data\\unknown.txt");
        fake::AddHandle(fake::AddProcess(14, L"C:\\ed.exe"), L"\\\\?\\C:\\Data\\B.txt");
        // Two links, and pipes: the identity question is asked of disk files.
        fake::FakeProcess& both = fake::AddProcess(15, L"C:\\ed.exe");
        fake::AddHandle(both, L"", fake::Kind::Pipe);
        fake::AddHandle(both, L"\\\\?\\C:\\Data\\A.txt");
        fake::AddHandle(both, L"\\\\?\\c:\\data\\b.txt");
    }
};

TEST_F(HardLinks, AHandleOnAnotherNameOfTheTargetHoldsIt) {
    const ScanTarget target = Resolve(L"C:\\Data\\B.txt");
    ASSERT_TRUE(target.identified);
    EXPECT_EQ(target.device, 7u);
    EXPECT_EQ(target.inode, 0x100000042u);
    world.identityQueries = 0;

    const std::vector<LockingProcess> found = sys::FindLockingProcesses(target).processes;
    ASSERT_EQ(Pids(found), (std::vector<win::Pid>{10, 14, 15}));
    // Each shows the path through which it holds the file.
    EXPECT_EQ(found[0].lockedPaths, std::vector<std::wstring>{L"C:\\Data\\A.txt"});
    EXPECT_EQ(found[0].lockedHow, std::vector<HoldKind>{HoldKind::Open});
    EXPECT_EQ(found[1].lockedPaths, std::vector<std::wstring>{L"C:\\Data\\B.txt"});
    EXPECT_EQ(found[2].lockedPaths,
              (std::vector<std::wstring>{L"C:\\Data\\A.txt", L"c:\\data\\b.txt"}));
    // Asked of the disk handles whose paths are not the target's: 10, 11,
    // 12, 13 and 15's A.txt.
    EXPECT_EQ(world.identityQueries, 5);
}

TEST_F(HardLinks, ATargetWithOneNameKeepsThePathComparisonAlone) {
    world.fileIds[L"\\\\?\\C:\\Data\\B.txt"].links = 1;
    const ScanTarget target = Resolve(L"C:\\Data\\B.txt");
    EXPECT_FALSE(target.identified);
    EXPECT_EQ(world.identityQueries, 1); // the target's own
    EXPECT_EQ(Pids(sys::FindLockingProcesses(target).processes), (std::vector<win::Pid>{14, 15}));
    EXPECT_EQ(world.identityQueries, 1);

    // A folder is compared by its path, whatever its count of names.
    world.fileIds[L"\\\\?\\C:\\Data"].links = 3;
    fake::AddFile(L"C:\\Data", true);
    EXPECT_FALSE(Resolve(L"C:\\Data").identified);
    // And so is a file whose identity cannot be read.
    fake::AddFile(L"C:\\Data\\unknown.txt");
    EXPECT_FALSE(Resolve(L"C:\\Data\\unknown.txt").identified);
}

TEST_F(HardLinks, AModuleLoadedThroughAnotherNameHoldsIt) {
    fake::AddFile(L"C:\\Lib\\a.dll");
    world.fileIds[L"\\\\?\\C:\\Lib\\a.dll"] = {7, 0x100000042, 2};
    fake::AddFile(L"C:\\Lib\\b.dll");
    world.fileIds[L"\\\\?\\C:\\Lib\\b.dll"] = {7, 0x100000044, 1};
    fake::AddProcess(20, L"C:\\run.exe").modules = {L"C:\\Lib\\b.dll", L"C:\\Lib\\a.dll"};
    const std::vector<LockingProcess> found =
        sys::FindLockingProcesses(Resolve(L"C:\\Data\\B.txt")).processes;
    ASSERT_EQ(Pids(found), (std::vector<win::Pid>{10, 14, 15, 20}));
    EXPECT_EQ(found[3].lockedPaths, std::vector<std::wstring>{L"C:\\Lib\\a.dll"});
    EXPECT_EQ(found[3].lockedHow, std::vector<HoldKind>{HoldKind::Mapped});
}

} // namespace
