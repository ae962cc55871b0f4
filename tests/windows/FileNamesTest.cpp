// The names under which processes have files loaded, in their final form.
#include "core/Records.h"
#include "core/System.h"
#include "tests/windows/ScanSupport.h"

namespace {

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
        // Four spellings end in one final path, which is what makes 20, 21 and 22 below holders of
        // the same file although their module names differ.
        for (const wchar_t* name :
             {L"S:\\App\\P.exe", L"Q:\\App\\P.exe", L"Q:\\APP~1\\P.exe", L"s:\\app\\p.exe"})
            world.finalPaths[name] = L"\\\\?\\Q:\\App\\P.exe";
        // The folder needs its own entries too: a folder given as S:\App or Q:\APP~1 has to end as
        // Q:\App before names can be compared as lying under it.
        world.finalPaths[L"S:\\App"] = L"\\\\?\\Q:\\App";
        world.finalPaths[L"Q:\\APP~1"] = L"\\\\?\\Q:\\App";
        for (const wchar_t* library : {L"C:\\Windows\\ntdll.dll", L"C:\\Windows\\kernel32.dll"})
            fake::AddFile(library);
        // Shared by all five processes, so that a scan meets repeated names: 5 images and 5 times
        // 2 libraries make 15 module names, but only 6 files to open.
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
        // Outside the folder: 23 must appear in none of the expected lists.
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
        // An assertion that stops the test, because found is indexed below. 24 is absent: gone.exe
        // lies in the same folder but is another file.
        ASSERT_EQ(Pids(found), (std::vector<win::Pid>{20, 21, 22})) << typed;
        // Final forms serve only to compare; what is reported is the spelling under which the
        // process itself has the module.
        EXPECT_EQ(found[0].lockedPaths, std::vector<std::wstring>{L"S:\\App\\P.exe"});
        EXPECT_EQ(found[0].lockedHow, std::vector<HoldKind>{HoldKind::Mapped});
        EXPECT_EQ(found[1].lockedPaths, std::vector<std::wstring>{L"Q:\\APP~1\\P.exe"});
        EXPECT_EQ(found[2].lockedPaths, std::vector<std::wstring>{L"s:\\app\\p.exe"});
    }
    // With a folder as the target, 24 joins the result: its name has no final form here, but as it
    // stands it already begins with Q:\App\.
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
    // The second scan must open all 7 again, so names found by one scan may not be kept for the
    // next. The list is cleared first so that each scan is counted alone.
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
    // The first two names are one file, and the first spelling met is the one kept; gone.exe stays
    // as a second entry, so three modules give two paths.
    twice.modules = {L"S:\\App\\P.exe", L"Q:\\APP~1\\P.exe", L"Q:\\App\\gone.exe"};
    fake::FakeProcess& held = fake::AddProcess(31, L"S:\\App\\P.exe");
    // 31 has the file both open and mapped, under different spellings. One entry is expected, with
    // the handle's path and Open; the module adds no second one.
    fake::AddHandle(held, L"\\\\?\\Q:\\App\\P.exe");
    held.modules = {L"S:\\App\\P.exe"};
    const std::vector<LockingProcess> found =
        sys::FindLockingProcesses(Resolve(L"Q:\\App")).processes;
    // Fixes the positions used below: found[4] is 30 and found[5] is 31.
    ASSERT_EQ(Pids(found), (std::vector<win::Pid>{20, 21, 22, 24, 30, 31}));
    EXPECT_EQ(found[4].lockedPaths,
              (std::vector<std::wstring>{L"S:\\App\\P.exe", L"Q:\\App\\gone.exe"}));
    EXPECT_EQ(found[5].lockedPaths, std::vector<std::wstring>{L"Q:\\App\\P.exe"});
    EXPECT_EQ(found[5].lockedHow, std::vector<HoldKind>{HoldKind::Open});
}

} // namespace
