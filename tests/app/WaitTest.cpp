// --wait: the list; looks at the holders alone every 250 ms (or after
// twenty-five times what the last look cost), a full scan once they have all
// let go or at a slow pace; the outcome, and Ctrl+C; nobody is ever ended. A look and a
// full scan both take the snapshot ("scan" in the log); only a full scan
// lists every process (processLists).
#include "tests/TestSupport.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using Log = std::vector<std::wstring>;

bool Terminated(const Log& log) {
    return std::any_of(log.begin(), log.end(),
                       [](const std::wstring& entry) { return entry.rfind(L"terminate", 0) == 0; });
}

TEST_F(FakeWorldTest, WaitEndsWhenTheHolderExitsByItself) {
    Holders({{10, fake::EndOutcome::Ends}});
    fake::ExitAfter(10, 600);
    const RunResult run = RunWith({kFile, L"--wait"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, Record(10) + L"Unlocked.\n");
    EXPECT_EQ(run.err, L"");
    // Three looks; the third finds the holder gone, and a full scan at once
    // finds nobody else.
    EXPECT_EQ(world.log, (Log{L"scan", L"pause 250", L"scan", L"pause 250", L"scan", L"pause 250",
                              L"exit 10", L"scan", L"scan"}));
    EXPECT_EQ(world.processLists, 2) << "the first scan and the one that decided";
    EXPECT_EQ(world.ctrlHandler, nullptr) << "Ctrl+C is the program's again after the wait";
}

TEST_F(FakeWorldTest, WaitRunsOutWithTheCurrentList) {
    Holders({{10, fake::EndOutcome::Ends}, {20, fake::EndOutcome::Ends}});
    fake::ExitAfter(20, 300);
    const std::uint64_t start = world.nowMs;
    const RunResult run = RunWith({kFile, L"--wait=1"});
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.err, L"Still locked by:\n");
    // Shown again once the set of holders changed, and once more at the end.
    EXPECT_EQ(run.out, Record(10) + Record(20) + Record(10) + Record(10));
    // The last pause is cut to the time left; a last scan then decides.
    EXPECT_EQ(world.log, (Log{L"scan", L"pause 250", L"scan", L"pause 250", L"exit 20", L"scan",
                              L"pause 250", L"scan", L"pause 250", L"scan"}));
    EXPECT_EQ(world.nowMs - start, 1000u);
    // Looks in between; the last scan, at the end of the time, is a full one.
    EXPECT_EQ(world.processLists, 2);
    EXPECT_FALSE(Terminated(world.log));
    EXPECT_EQ(world.processes.size(), 1u);
}

TEST_F(FakeWorldTest, WaitOfNoSecondsLooksOnce) {
    Holders({{10, fake::EndOutcome::Ends}});
    const RunResult run = RunWith({kFile, L"--wait=0"});
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.out, Record(10) + Record(10));
    EXPECT_EQ(run.err, L"Still locked by:\n");
    EXPECT_EQ(world.log, (Log{L"scan"}));
}

TEST_F(FakeWorldTest, WaitShowsTheHoldersAgainOnlyWhenTheSetChanges) {
    Holders({{10, fake::EndOutcome::Ends}});
    // The same process holding one more path is the same set.
    fake::At(300,
             [] { fake::AddHandle(fake::TheWorld().processes[0], L"\\\\?\\C:\\DATA\\A.TXT"); });
    // A newcomer changes it; so does a holder that left.
    fake::At(600, [] {
        fake::AddHandle(fake::AddProcess(20, L"C:\\Apps\\p20.exe"), L"\\\\?\\" + kFile);
    });
    // The newcomer is seen by the full scan that comes every two seconds
    // while the holders still hold.
    fake::ExitAfter(10, 2600);
    // A pid used again by another instance is another process.
    fake::At(2900, [] {
        fake::RemoveProcess(20);
        fake::FakeProcess& again = fake::AddProcess(20, L"C:\\Apps\\p20.exe");
        again.creationTime = 2;
        fake::AddHandle(again, L"\\\\?\\" + kFile);
    });
    fake::ExitAfter(20, 3400);
    const std::uint64_t start = world.nowMs;
    const RunResult run = RunWith({kFile, L"--wait"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out,
              Record(10) + Record(10) + Record(20) + Record(20) + Record(20) + L"Unlocked.\n");
    // The first scan, the one at 2 s, and one after each time all the
    // holders looked at had let go: at 3 s (the pid now another process's)
    // and at 3.5 s.
    EXPECT_EQ(world.processLists, 4);
    EXPECT_EQ(world.nowMs - start, 3500u);
    EXPECT_FALSE(Terminated(world.log));
}

TEST_F(FakeWorldTest, ThePauseFollowsWhatAScanCosts) {
    Holders({{10, fake::EndOutcome::Ends}});
    world.scanCostMs = 120;
    fake::ExitAfter(10, 3000);
    const std::uint64_t start = world.nowMs;
    const RunResult run = RunWith({kFile, L"--wait"});
    EXPECT_EQ(run.code, 0);
    // The first look after 250 ms. The next would come twenty-five times what
    // the last look cost after it, but only once the wait has lasted
    // twenty-five times what it will then have spent: at 6 s. That look
    // finds the holder gone, and the full scan comes at once, drawing on the
    // first scan's cost.
    EXPECT_EQ(world.log,
              (Log{L"scan", L"pause 250", L"scan", L"pause 5630", L"exit 10", L"scan", L"scan"}));
    EXPECT_EQ(world.processLists, 2);
    EXPECT_EQ(world.nowMs - start, 6360u);
    // Scanning took at most a twenty-fifth of the time, beyond the first scan
    // and as much again, counted from the end of the first scan.
    EXPECT_LE(25 * (world.processorMs - 2 * world.scanCostMs),
              world.nowMs - start - world.scanCostMs);
}

// Holders that come and go: each time the holders looked at have all let go
// a full scan comes at once, as long as the wait has spent no more than a
// twenty-fifth of its length beyond the first scan; then they come no faster
// than that allows.
TEST_F(FakeWorldTest, HoldersThatComeAndGoCostNoMoreThanATwentyFifthOfTheWait) {
    Holders({{10, fake::EndOutcome::Ends}});
    world.scanCostMs = 10;
    // Every 250 ms the holder is replaced by a new one.
    for (int i = 1; i <= 40; ++i)
        fake::At(250 * i - 5, [i] {
            fake::RemoveProcess(10 + i - 1);
            fake::FakeProcess& next = fake::AddProcess(10 + i, L"C:\\Apps\\p.exe");
            fake::AddHandle(next, L"\\\\?\\" + kFile);
        });
    const std::uint64_t start = world.nowMs;
    const RunResult run = RunWith({kFile, L"--wait=10", L"--json"});
    EXPECT_EQ(run.code, 2);
    const std::uint64_t waited = world.nowMs - start - world.scanCostMs;
    EXPECT_GE(waited, 10000u);
    EXPECT_LE(25 * (world.processorMs - 2 * world.scanCostMs), waited);
    EXPECT_GE(world.processLists, 10) << "newcomers are still found";
}

TEST_F(FakeWorldTest, NoPauseIsCutShortByTheEndOfTheTime) {
    Holders({{10, fake::EndOutcome::Ends}});
    world.scanCostMs = 100;
    const RunResult run = RunWith({kFile, L"--wait=5"});
    EXPECT_EQ(run.code, 2);
    // A look after 250 ms; the next one the wait affords at 5 s, which
    // leaves no whole pause before the end of the time: so the last pause
    // reaches it, and the last scan, a full one, decides.
    EXPECT_EQ(world.log, (Log{L"scan", L"pause 250", L"scan", L"pause 4650", L"scan"}));
    EXPECT_EQ(world.processLists, 2);
}

TEST_F(FakeWorldTest, CtrlCEndsTheWaitAsAFailedOne) {
    Holders({{10, fake::EndOutcome::Ends}});
    fake::PressCtrlC(400);
    const RunResult run = RunWith({kFile, L"--wait=60", L"-l"});
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.out, Record(10) + Record(10));
    EXPECT_EQ(run.err, L"Still locked by:\n");
    EXPECT_EQ(world.log, (Log{L"scan", L"pause 250", L"scan", L"pause 250", L"ctrl-c"}));
    EXPECT_EQ(world.ctrlHandler, nullptr);
    EXPECT_EQ(world.processes.size(), 1u);
}

// The document at the end: the first list, the outcome, how long it waited,
// and the scan that decided.
TEST_F(FakeWorldTest, WaitWithJsonWritesOneDocumentAtTheEnd) {
    Holders({{10, fake::EndOutcome::Ends}, {20, fake::EndOutcome::Ends}});
    fake::ExitAfter(20, 300);
    RunResult run = RunWith({kFile, L"--wait=1", L"--json"});
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.err, L"");
    std::string text(run.out.begin(), run.out.end());
    nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(document.is_discarded()) << text;
    EXPECT_EQ(document["schemaVersion"], 1);
    EXPECT_EQ(document["target"], nlohmann::json::parse(R"({"typed": "C:\\Data\\a.txt",
                                                            "resolved": "C:\\Data\\a.txt"})"));
    EXPECT_EQ(document["processes"].size(), 2u);
    EXPECT_EQ(document["outcome"], "timedOut");
    EXPECT_EQ(document["waitedMs"], 1000);
    ASSERT_EQ(document["lastScan"]["processes"].size(), 1u);
    EXPECT_EQ(document["lastScan"]["processes"][0]["pid"], 10);

    fake::ExitAfter(10, 600);
    run = RunWith({L"--json", kFile, L"--wait"});
    EXPECT_EQ(run.code, 0);
    text.assign(run.out.begin(), run.out.end());
    document = nlohmann::json::parse(text, nullptr, false);
    EXPECT_EQ(document["processes"].size(), 1u);
    EXPECT_EQ(document["outcome"], "unlocked");
    EXPECT_EQ(document["waitedMs"], 750);
    EXPECT_TRUE(document["lastScan"].is_null());

    fake::PressCtrlC(100);
    Holders({{30, fake::EndOutcome::Ends}});
    run = RunWith({L"--json", kFile, L"--wait"});
    EXPECT_EQ(run.code, 2);
    text.assign(run.out.begin(), run.out.end());
    document = nlohmann::json::parse(text, nullptr, false);
    EXPECT_EQ(document["outcome"], "interrupted");
    EXPECT_EQ(document["lastScan"]["processes"][0]["pid"], 30);

    world.processes.clear();
    run = RunWith({L"--json", kFile, L"--wait"});
    EXPECT_EQ(run.code, 0);
    text.assign(run.out.begin(), run.out.end());
    document = nlohmann::json::parse(text, nullptr, false);
    EXPECT_TRUE(document["processes"].empty());
    EXPECT_EQ(document["outcome"], "unlocked");
    EXPECT_EQ(document["waitedMs"], 0);
}

} // namespace
