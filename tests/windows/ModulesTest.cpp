// Loaded modules and mapped views hold their files.
#include "core/Records.h"
#include "core/System.h"
#include "tests/windows/ScanSupport.h"

#include <algorithm>

namespace {

const ScanTarget kData{L"C:\\Data\\", true};
constexpr std::uint32_t kModuleAccess = 0x410;
constexpr std::uint32_t kRegionAccess = 0x400;

TEST_F(FakeWorldTest, ModuleCheck) {
    // 80 is found through a handle; its modules inside the folder join it,
    // once, whatever their letter case.
    fake::FakeProcess& tool = fake::AddProcess(80, L"C:\\Data\\tool.exe");
    fake::AddHandle(tool, L"\\\\?\\C:\\Data\\x.txt");
    tool.modules = {L"C:\\Data\\tool.exe", L"C:\\Windows\\kernel32.dll", L"c:\\data\\X.TXT",
                    L"C:\\DATA\\TOOL.EXE", L"C:\\Data\\plugin.dll"};
    // 81 cannot be opened for its modules: it keeps its handle paths.
    fake::FakeProcess& locked = fake::AddProcess(81, L"C:\\Data\\svc.exe");
    fake::AddHandle(locked, L"\\\\?\\C:\\Data\\y.txt");
    locked.modules = {L"C:\\Data\\svc.exe"};
    locked.openableForModules = false;

    const std::vector<LockingProcess> found = sys::FindLockingProcesses(kData).processes;
    ASSERT_EQ(Pids(found), (std::vector<win::Pid>{80, 81}));
    EXPECT_EQ(found[0].lockedPaths,
              (std::vector<std::wstring>{L"C:\\Data\\x.txt", L"C:\\Data\\tool.exe",
                                         L"C:\\Data\\plugin.dll"}));
    EXPECT_EQ(found[1].lockedPaths, std::vector<std::wstring>{L"C:\\Data\\y.txt"});
    EXPECT_EQ((world.opens[{80, kModuleAccess}]), 1);
    EXPECT_EQ((world.opens[{81, kModuleAccess}]), 1);

    // A file target: the module equal to it adds nothing new.
    const std::vector<LockingProcess> file =
        sys::FindLockingProcesses({L"C:\\DATA\\X.txt", false}).processes;
    ASSERT_EQ(Pids(file), std::vector<win::Pid>{80});
    EXPECT_EQ(file[0].lockedPaths, std::vector<std::wstring>{L"C:\\Data\\x.txt"});
}

TEST_F(FakeWorldTest, AProcessHoldingTheTargetOnlyAsAModuleIsFound) {
    fake::FakeProcess& runner = fake::AddProcess(90, L"C:\\Data\\tool.exe");
    runner.modules = {L"C:\\Data\\tool.exe", L"C:\\Windows\\ntdll.dll"};
    runner.creationTime = 77;
    fake::AddProcess(91, L"C:\\other.exe").modules = {L"C:\\other.exe"};
    fake::FakeProcess& hidden = fake::AddProcess(92, L"C:\\Data\\svc.exe");
    hidden.modules = {L"C:\\Data\\svc.exe"};
    hidden.openableForModules = false;

    const std::vector<LockingProcess> found = sys::FindLockingProcesses(kData).processes;
    ASSERT_EQ(Pids(found), std::vector<win::Pid>{90});
    EXPECT_EQ(found[0].exePath, L"C:\\Data\\tool.exe");
    EXPECT_EQ(found[0].user, L"HOST\\user");
    EXPECT_EQ(found[0].creationTime, 77u);
    EXPECT_EQ(found[0].lockedPaths, std::vector<std::wstring>{L"C:\\Data\\tool.exe"});
    EXPECT_EQ(Pids(sys::FindLockingProcesses({L"C:\\Data\\tool.exe", false}).processes),
              std::vector<win::Pid>{90});
    // Found by its image alone: opened once per scan, to walk its address
    // space, never to read its memory.
    EXPECT_EQ((world.opens[{90, kRegionAccess}]), 2);
    EXPECT_EQ(world.opens.count({90, kModuleAccess}), 0u);
    EXPECT_EQ(world.imageReads[90], 2);

    // A program started from a path beyond 260 units is found by its whole path.
    const std::wstring deep = L"C:\\Data\\" + std::wstring(300, L'd') + L"\\tool.exe";
    fake::AddFile(deep);
    runner.modules = {deep};
    const std::vector<LockingProcess> byLongPath =
        sys::FindLockingProcesses({deep, false}).processes;
    ASSERT_EQ(Pids(byLongPath), std::vector<win::Pid>{90});
    EXPECT_EQ(byLongPath[0].lockedPaths, std::vector<std::wstring>{deep});

    // Names around MAX_PATH units, and the longest path whose mapping the
    // system can name (32767 units in all, "\??\" included), all arrive whole.
    for (const std::size_t units : {258, 259, 260, 261, 32763}) {
        const std::wstring prefix = L"C:\\Data\\";
        const std::wstring name = prefix + std::wstring(units - prefix.size(), L'n');
        runner.modules = {L"C:\\Windows\\ntdll.dll", name};
        const std::vector<LockingProcess> byName = sys::FindLockingProcesses(kData).processes;
        ASSERT_EQ(Pids(byName), std::vector<win::Pid>{90}) << units;
        EXPECT_EQ(byName[0].lockedPaths, std::vector<std::wstring>{name}) << units;
    }
}

// Updaters rename a running program aside and put the new one in its place:
// the program holds the old file, whatever name it was loaded by.
TEST_F(FakeWorldTest, ARenamedRunningProgramIsTheOldFile) {
    fake::AddFile(L"C:\\App", true);
    fake::AddFile(L"C:\\App\\app.exe");
    fake::AddFile(L"C:\\App\\app.exe.old");
    world.renamed[L"C:\\App\\app.exe"] = L"C:\\App\\app.exe.old";
    const std::vector<std::wstring> loaded = {L"C:\\App\\app.exe", L"C:\\Windows\\ntdll.dll"};
    fake::AddProcess(30, L"C:\\App\\app.exe").modules = loaded;
    // Found through a handle, with an address space that cannot be walked:
    // its module list gives the image's base, and the mapping there its name.
    fake::FakeProcess& listed = fake::AddProcess(31, L"C:\\App\\app.exe");
    listed.modules = loaded;
    listed.regionsReadable = false;
    fake::AddHandle(listed, L"\\\\?\\C:\\App\\log.txt");

    EXPECT_EQ(Pids(sys::FindLockingProcesses(Resolve(L"C:\\App\\app.exe")).processes),
              std::vector<win::Pid>{})
        << "listed as holding the new file";
    const std::vector<LockingProcess> old =
        sys::FindLockingProcesses(Resolve(L"C:\\App\\app.exe.old")).processes;
    ASSERT_EQ(Pids(old), std::vector<win::Pid>{30});
    EXPECT_EQ(old[0].lockedPaths, std::vector<std::wstring>{L"C:\\App\\app.exe.old"});
    const std::vector<LockingProcess> folder =
        sys::FindLockingProcesses(Resolve(L"C:\\App")).processes;
    ASSERT_EQ(Pids(folder), (std::vector<win::Pid>{30, 31}));
    EXPECT_EQ(folder[1].lockedPaths,
              (std::vector<std::wstring>{L"C:\\App\\log.txt", L"C:\\App\\app.exe.old"}));
}

// One pass over each process: the walk of its address space names its images
// and views; its module list is read only for a process found through a
// handle whose address space cannot be walked. A process not found through a
// handle is never opened to read its memory.
TEST_F(FakeWorldTest, EachProcessIsExaminedInOnePassWithTheRightsItNeeds) {
    struct Case {
        win::Pid pid;
        bool holdsHandle;     // an open handle on a file in the folder
        bool regionsReadable; // its address space can be walked
        bool found;           // its image in the folder is found
        bool modulesListed;   // its module list is read
    };
    const std::vector<Case> cases = {
        {40, false, true, true, false},
        {41, true, true, true, false},
        {42, true, false, true, true},
        {43, false, false, false, false},
    };
    for (const Case& c : cases) {
        fake::FakeProcess& process = fake::AddProcess(c.pid, L"C:\\Data\\tool.exe");
        process.modules = {L"C:\\Data\\tool.exe", L"C:\\Windows\\ntdll.dll"};
        process.regionsReadable = c.regionsReadable;
        if (c.holdsHandle) fake::AddHandle(process, L"\\\\?\\C:\\Data\\x.txt");
    }
    const std::vector<LockingProcess> found = sys::FindLockingProcesses(kData).processes;
    for (const Case& c : cases) {
        const auto record = std::find_if(found.begin(), found.end(),
                                         [&](const LockingProcess& p) { return p.pid == c.pid; });
        const bool image = record != found.end() &&
                           std::find(record->lockedPaths.begin(), record->lockedPaths.end(),
                                     L"C:\\Data\\tool.exe") != record->lockedPaths.end();
        EXPECT_EQ(image, c.found) << c.pid;
        EXPECT_EQ(world.moduleLists.count(c.pid), c.modulesListed ? 1u : 0u) << c.pid;
        EXPECT_GE(world.regionQueries[c.pid], 1) << c.pid;
        EXPECT_EQ((world.opens[{c.pid, c.holdsHandle ? kModuleAccess : kRegionAccess}]), 1)
            << c.pid;
    }
    for (const auto& open : world.opens) {
        const bool readsMemory = (open.first.second & 0x10) != 0; // PROCESS_VM_READ
        EXPECT_TRUE(!readsMemory || open.first.first == 41 || open.first.first == 42)
            << "opened to read its memory: " << open.first.first;
    }
}

// ---- Mapped views ----

constexpr win::Address kBase = 0x10000;

class MappedViews : public FakeWorldTest {
  protected:
    void SetUp() override {
        FakeWorldTest::SetUp();
        world.dosDevices[L"C:"] = L"\\Device\\HarddiskVolume1";
        world.dosDevices[L"D:"] = L"\\Device\\HarddiskVolume12";
        world.dosDevices[L"S:"] = L"\\??\\C:\\Data";
        fake::AddFile(L"C:\\Data", true);
        fake::AddFile(L"C:\\DATA~1\\short.bin");
        world.finalPaths[L"C:\\DATA~1\\short.bin"] = L"\\\\?\\C:\\Data\\short.bin";
    }
    std::vector<LockingProcess> Scan(const std::wstring& typed) {
        return sys::FindLockingProcesses(Resolve(typed)).processes;
    }
};

TEST_F(MappedViews, AViewWithItsHandlesClosedHoldsTheFile) {
    struct Case {
        std::wstring name;  // as the system reports the view
        std::wstring shown; // empty: not found
    };
    const std::vector<Case> cases = {
        {L"\\Device\\HarddiskVolume1\\Data\\map.bin", L"C:\\Data\\map.bin"},
        {L"\\device\\harddiskvolume1\\Data\\lower.bin", L"C:\\Data\\lower.bin"},
        {L"\\??\\C:\\Data\\wine.bin", L"C:\\Data\\wine.bin"},
        {L"\\Device\\HarddiskVolume1\\DATA~1\\short.bin", L"C:\\DATA~1\\short.bin"},
        // Another volume whose device name begins with C:'s.
        {L"\\Device\\HarddiskVolume12\\Data\\map.bin", L""},
        {L"\\Device\\HarddiskVolume1", L""},
        {L"\\Device\\HarddiskVolume2\\Data\\map.bin", L""},
        {L"\\Device\\Unknown\\Data\\map.bin", L""},
        {L"\\??\\UNC\\srv\\share\\Data\\map.bin", L""},
        {L"C:\\Data\\plain.bin", L""},
        {L"", L""},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
        fake::AddView(fake::AddProcess(static_cast<win::Pid>(100 + i), L"C:\\p.exe"), kBase,
                      cases[i].name);
    const std::vector<LockingProcess> found = Scan(L"C:\\Data");
    std::vector<win::Pid> expected;
    for (std::size_t i = 0; i < cases.size(); ++i)
        if (!cases[i].shown.empty()) expected.push_back(static_cast<win::Pid>(100 + i));
    ASSERT_EQ(Pids(found), expected);
    for (const LockingProcess& process : found) {
        EXPECT_EQ(process.lockedPaths, std::vector<std::wstring>{cases[process.pid - 100].shown});
        EXPECT_EQ(process.lockedHow, std::vector<HoldKind>{HoldKind::Mapped});
    }
    // The drive letters are read once for the whole scan.
    EXPECT_EQ(world.dosDeviceQueries, 26);

    // The other volume's view, through its own letter.
    fake::AddFile(L"D:\\Data", true);
    const std::vector<LockingProcess> other = Scan(L"D:\\Data");
    ASSERT_EQ(Pids(other), std::vector<win::Pid>{104});
    EXPECT_EQ(other[0].lockedPaths, std::vector<std::wstring>{L"D:\\Data\\map.bin"});
}

TEST_F(MappedViews, NetworkViewsAndWineNamesNeedNoDriveLetters) {
    fake::AddFile(L"\\\\srv\\share", true);
    fake::AddView(fake::AddProcess(10, L"C:\\p.exe"), kBase, L"\\Device\\Mup\\srv\\share\\x.bin");
    fake::AddView(fake::AddProcess(11, L"C:\\p.exe"), kBase, L"\\??\\C:\\Data\\x.bin");
    const std::vector<LockingProcess> found = Scan(L"\\\\srv\\share");
    ASSERT_EQ(Pids(found), std::vector<win::Pid>{10});
    EXPECT_EQ(found[0].lockedPaths, std::vector<std::wstring>{L"\\\\srv\\share\\x.bin"});
    EXPECT_EQ(world.dosDeviceQueries, 0);
}

TEST_F(MappedViews, EachAllocationIsNamedOnceAndImagesJoinTheirModules) {
    fake::FakeProcess& process = fake::AddProcess(10, L"C:\\Data\\tool.exe");
    process.modules = {L"C:\\Data\\tool.exe"};
    // The image: three regions of one allocation, with a free gap after it.
    for (win::Address offset : {0x0, 0x1000, 0x3000}) {
        fake::FakeRegion& region = fake::AddView(
            process, kBase + offset, L"\\Device\\HarddiskVolume1\\Data\\tool.exe", win::kMemImage);
        region.allocationBase = kBase;
        region.size = offset == 0x1000 ? 0x2000 : 0x1000;
    }
    // Private memory is not asked for a name; a reserved view is.
    fake::AddView(process, 0x40000, L"").type = win::kMemPrivate;
    fake::AddView(process, 0x50000, L"\\Device\\HarddiskVolume1\\Data\\reserved.bin").state =
        win::kMemReserve;
    fake::AddView(process, 0x60000, L"\\Device\\HarddiskVolume1\\Data\\view.bin");

    const std::vector<LockingProcess> found = Scan(L"C:\\Data");
    ASSERT_EQ(Pids(found), std::vector<win::Pid>{10});
    EXPECT_EQ(found[0].lockedPaths,
              (std::vector<std::wstring>{L"C:\\Data\\tool.exe", L"C:\\Data\\reserved.bin",
                                         L"C:\\Data\\view.bin"}));
    EXPECT_EQ(world.mappedNameReads[10], 3);
    // Free, three image regions, free, private, free, reserved, free, view,
    // and the free rest of the address space; then the end.
    EXPECT_EQ(world.regionQueries[10], 12);
}

// The walk passes over an image in one step when the system confirms that
// the size its file's header gives still lies in that allocation; when the
// file tells another size, it goes on region by region. Either way it names
// the same files.
TEST_F(MappedViews, AnImageIsPassedInOneStepWhereItsSizeIsConfirmed) {
    struct Case {
        std::uint32_t headerSize; // SizeOfImage in the file; 0: not a program file
        int regionQueries;
    };
    // Free, the image's first region, (its last one,) the rest of its
    // regions when not passed over, the view, the free rest, the end.
    for (const Case& c : {Case{0, 8}, Case{0x5000, 6}, Case{0x3000, 8}, Case{0x6000, 9}}) {
        fake::Reset();
        SetUp();
        fake::AddFile(L"C:\\Data\\tool.exe");
        if (c.headerSize != 0) world.imageSizes[L"\\\\?\\C:\\Data\\tool.exe"] = c.headerSize;
        fake::FakeProcess& process = fake::AddProcess(10, L"C:\\Data\\tool.exe");
        for (win::Address offset : {0x0, 0x1000, 0x3000, 0x4000}) {
            fake::FakeRegion& region =
                fake::AddView(process, kBase + offset, L"\\Device\\HarddiskVolume1\\Data\\tool.exe",
                              win::kMemImage);
            region.allocationBase = kBase;
            region.size = offset == 0x1000 ? 0x2000 : 0x1000;
        }
        // A view right after the image: a size beyond the image lands in it.
        fake::AddView(process, kBase + 0x5000, L"\\Device\\HarddiskVolume1\\Data\\view.bin");

        const std::vector<LockingProcess> found = Scan(L"C:\\Data");
        ASSERT_EQ(Pids(found), std::vector<win::Pid>{10}) << c.headerSize;
        EXPECT_EQ(found[0].lockedPaths,
                  (std::vector<std::wstring>{L"C:\\Data\\tool.exe", L"C:\\Data\\view.bin"}))
            << c.headerSize;
        EXPECT_EQ(world.regionQueries[10], c.regionQueries) << c.headerSize;
        EXPECT_EQ(world.mappedNameReads[10], 2) << c.headerSize;
    }
}

TEST_F(MappedViews, TheRegionWalkIsBounded) {
    // More regions than the walk examines: it stops at its bound.
    fake::FakeProcess& crowded = fake::AddProcess(10, L"C:\\p.exe");
    for (win::Address i = 0; i < 70000; ++i)
        fake::AddView(crowded, kBase + 0x1000 * i, L"");
    fake::AddView(crowded, kBase + 0x1000 * 70000, L"\\??\\C:\\Data\\late.bin");
    // A region that does not lead on ends the walk.
    fake::FakeProcess& stuck = fake::AddProcess(11, L"C:\\p.exe");
    fake::AddView(stuck, kBase, L"\\??\\C:\\Data\\first.bin").size = 0;
    fake::AddView(stuck, kBase + 0x1000, L"\\??\\C:\\Data\\never.bin");
    // Not open for its memory: no walk at all.
    fake::FakeProcess& closed = fake::AddProcess(12, L"C:\\p.exe");
    fake::AddView(closed, kBase, L"\\??\\C:\\Data\\x.bin");
    closed.openableForModules = false;

    const std::vector<LockingProcess> found = Scan(L"C:\\Data");
    ASSERT_EQ(Pids(found), std::vector<win::Pid>{11});
    EXPECT_EQ(found[0].lockedPaths, std::vector<std::wstring>{L"C:\\Data\\first.bin"});
    EXPECT_EQ(world.regionQueries[10], 65536);
    EXPECT_EQ(world.regionQueries[11], 2);
    EXPECT_EQ(world.regionQueries.count(12), 0u);
}

} // namespace
