// The same file by any name: another hard link, another spelling of a loaded
// module, a view mapped into memory.
#include "core/Records.h"
#include "core/System.h"
#include "tests/TestSupport.h"

#include <optional>

namespace {

std::vector<win::Pid> Pids(const std::vector<LockingProcess>& processes) {
    std::vector<win::Pid> pids;
    for (const LockingProcess& process : processes)
        pids.push_back(process.pid);
    return pids;
}

ScanTarget Resolve(const std::wstring& typed) {
    const std::optional<ScanTarget> target = sys::ResolveTarget(typed);
    EXPECT_TRUE(target.has_value()) << "no such target in the world";
    return target.value_or(ScanTarget());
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

// ---- Module names in their final form ----

// S: and Q: both reach one folder; Wine and Windows report its files through
// Q:. P.exe is also reachable by its short name.
class ModuleSpellings : public FakeWorldTest {
  protected:
    void SetUp() override {
        FakeWorldTest::SetUp();
        for (const wchar_t* folder : {L"S:\\App", L"Q:\\App", L"Q:\\APP~1"})
            fake::AddFile(folder, true);
        for (const wchar_t* file :
             {L"S:\\App\\P.exe", L"Q:\\App\\P.exe", L"Q:\\APP~1\\P.exe", L"s:\\app\\p.exe"})
            fake::AddFile(file);
        for (const wchar_t* name :
             {L"S:\\App\\P.exe", L"Q:\\App\\P.exe", L"Q:\\APP~1\\P.exe", L"s:\\app\\p.exe"})
            world.finalPaths[name] = L"\\\\?\\Q:\\App\\P.exe";
        world.finalPaths[L"S:\\App"] = L"\\\\?\\Q:\\App";
        world.finalPaths[L"Q:\\APP~1"] = L"\\\\?\\Q:\\App";
        for (const wchar_t* library : {L"C:\\Windows\\ntdll.dll", L"C:\\Windows\\kernel32.dll"})
            fake::AddFile(library);
        const std::vector<std::wstring> system = {L"C:\\Windows\\ntdll.dll",
                                                  L"C:\\Windows\\kernel32.dll"};
        const auto add = [&](win::Pid pid, const std::wstring& image) {
            fake::FakeProcess& process = fake::AddProcess(pid, image);
            process.modules = {image};
            process.modules.insert(process.modules.end(), system.begin(), system.end());
            return &process;
        };
        add(20, L"S:\\App\\P.exe");
        add(21, L"Q:\\APP~1\\P.exe");
        add(22, L"s:\\app\\p.exe");
        add(23, L"C:\\Other\\o.exe");
        // Not there any more: compared as it is.
        add(24, L"Q:\\App\\gone.exe");
    }
};

TEST_F(ModuleSpellings, EverySpellingOfTheImageFindsEveryProcessByItsOwnName) {
    for (const wchar_t* typed :
         {L"S:\\App\\P.exe", L"Q:\\App\\P.exe", L"Q:\\APP~1\\P.exe", L"s:\\app\\p.exe"}) {
        const ScanTarget target = Resolve(typed);
        EXPECT_EQ(target.path, L"Q:\\App\\P.exe");
        const std::vector<LockingProcess> found = sys::FindLockingProcesses(target).processes;
        ASSERT_EQ(Pids(found), (std::vector<win::Pid>{20, 21, 22})) << typed;
        EXPECT_EQ(found[0].lockedPaths, std::vector<std::wstring>{L"S:\\App\\P.exe"});
        EXPECT_EQ(found[0].lockedHow, std::vector<HoldKind>{HoldKind::Mapped});
        EXPECT_EQ(found[1].lockedPaths, std::vector<std::wstring>{L"Q:\\APP~1\\P.exe"});
        EXPECT_EQ(found[2].lockedPaths, std::vector<std::wstring>{L"s:\\app\\p.exe"});
    }
    for (const wchar_t* folder : {L"S:\\App", L"Q:\\APP~1", L"Q:\\App\\"}) {
        const ScanTarget target = Resolve(folder);
        EXPECT_EQ(target.path, L"Q:\\App\\");
        EXPECT_EQ(Pids(sys::FindLockingProcesses(target).processes),
                  (std::vector<win::Pid>{20, 21, 22, 24}))
            << folder;
    }
}

TEST_F(ModuleSpellings, EachDistinctNameIsOpenedOncePerScan) {
    const ScanTarget target = Resolve(L"S:\\App");
    for (int scan = 0; scan < 2; ++scan) {
        world.filesOpened.clear();
        sys::FindLockingProcesses(target);
        // The scan's own handle on the target; then S:\App\P.exe (also as
        // s:\app\p.exe), Q:\APP~1\P.exe, O.exe, gone.exe, ntdll.dll and
        // kernel32.dll, for five processes.
        EXPECT_EQ(world.filesOpened.size(), 1u + 6) << "scan " << scan;
    }
}

TEST_F(ModuleSpellings, OneFileIsListedOnceWhateverItsSpellings) {
    fake::FakeProcess& twice = fake::AddProcess(30, L"S:\\App\\P.exe");
    twice.modules = {L"S:\\App\\P.exe", L"Q:\\APP~1\\P.exe", L"Q:\\App\\gone.exe"};
    fake::FakeProcess& held = fake::AddProcess(31, L"S:\\App\\P.exe");
    fake::AddHandle(held, L"\\\\?\\Q:\\App\\P.exe");
    held.modules = {L"S:\\App\\P.exe"};
    const std::vector<LockingProcess> found =
        sys::FindLockingProcesses(Resolve(L"Q:\\App")).processes;
    ASSERT_EQ(Pids(found), (std::vector<win::Pid>{20, 21, 22, 24, 30, 31}));
    EXPECT_EQ(found[4].lockedPaths,
              (std::vector<std::wstring>{L"S:\\App\\P.exe", L"Q:\\App\\gone.exe"}));
    EXPECT_EQ(found[5].lockedPaths, std::vector<std::wstring>{L"Q:\\App\\P.exe"});
    EXPECT_EQ(found[5].lockedHow, std::vector<HoldKind>{HoldKind::Open});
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
