// --wait: the list, the scans again after pauses that follow what a scan
// costs, the outcome, and Ctrl+C; nobody is ever ended.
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
    Holders({{10, fake::KillOutcome::Ends}});
    fake::ExitAfter(10, 600);
    const RunResult run = RunWith({kFile, L"--wait"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, Record(10) + L"Unlocked.\n");
    EXPECT_EQ(run.err, L"");
    EXPECT_EQ(world.log, (Log{L"scan", L"pause 250", L"scan", L"pause 250", L"scan", L"pause 250",
                              L"exit 10", L"scan"}));
    EXPECT_EQ(world.ctrlHandler, nullptr) << "Ctrl+C is the program's again after the wait";
}

TEST_F(FakeWorldTest, WaitRunsOutWithTheCurrentList) {
    Holders({{10, fake::KillOutcome::Ends}, {20, fake::KillOutcome::Ends}});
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
    EXPECT_FALSE(Terminated(world.log));
    EXPECT_EQ(world.processes.size(), 1u);
}

TEST_F(FakeWorldTest, WaitOfNoSecondsLooksOnce) {
    Holders({{10, fake::KillOutcome::Ends}});
    const RunResult run = RunWith({kFile, L"--wait=0"});
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.out, Record(10) + Record(10));
    EXPECT_EQ(run.err, L"Still locked by:\n");
    EXPECT_EQ(world.log, (Log{L"scan"}));
}

TEST_F(FakeWorldTest, WaitShowsTheHoldersAgainOnlyWhenTheSetChanges) {
    Holders({{10, fake::KillOutcome::Ends}});
    // The same process holding one more path is the same set.
    fake::At(300,
             [] { fake::AddHandle(fake::TheWorld().processes[0], L"\\\\?\\C:\\DATA\\A.TXT"); });
    // A newcomer changes it; so does a holder that left.
    fake::At(600, [] {
        fake::AddHandle(fake::AddProcess(20, L"C:\\Apps\\p20.exe"), L"\\\\?\\" + kFile);
    });
    fake::ExitAfter(10, 1100);
    // A pid used again by another instance is another process.
    fake::At(1400, [] {
        fake::RemoveProcess(20);
        fake::FakeProcess& again = fake::AddProcess(20, L"C:\\Apps\\p20.exe");
        again.creationTime = 2;
        fake::AddHandle(again, L"\\\\?\\" + kFile);
    });
    fake::ExitAfter(20, 1900);
    const RunResult run = RunWith({kFile, L"--wait"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out,
              Record(10) + Record(10) + Record(20) + Record(20) + Record(20) + L"Unlocked.\n");
    EXPECT_FALSE(Terminated(world.log));
}

TEST_F(FakeWorldTest, ThePauseFollowsWhatAScanCosts) {
    Holders({{10, fake::KillOutcome::Ends}});
    world.scanCostMs = 120;
    fake::ExitAfter(10, 3000);
    const std::uint64_t start = world.nowMs;
    const RunResult run = RunWith({kFile, L"--wait"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(world.log,
              (Log{L"scan", L"pause 1800", L"scan", L"pause 1800", L"exit 10", L"scan"}));
    // Scanning took at most a tenth of the time, counted from the end of the
    // first scan.
    EXPECT_LE(10 * (world.processorMs - world.scanCostMs), world.nowMs - start - world.scanCostMs);
}

TEST_F(FakeWorldTest, NoPauseIsCutShortByTheEndOfTheTime) {
    Holders({{10, fake::KillOutcome::Ends}});
    world.scanCostMs = 100;
    const RunResult run = RunWith({kFile, L"--wait=5"});
    EXPECT_EQ(run.code, 2);
    // After two pauses of 1500 ms, 1800 ms are left: less than a pause and a
    // least one, so the last pause reaches the end of the time.
    EXPECT_EQ(world.log, (Log{L"scan", L"pause 1500", L"scan", L"pause 1500", L"scan",
                              L"pause 1800", L"scan"}));
}

TEST_F(FakeWorldTest, CtrlCEndsTheWaitAsAFailedOne) {
    Holders({{10, fake::KillOutcome::Ends}});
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
    Holders({{10, fake::KillOutcome::Ends}, {20, fake::KillOutcome::Ends}});
    fake::ExitAfter(20, 300);
    RunResult run = RunWith({kFile, L"--wait=1", L"--json"});
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.err, L"");
    std::string text(run.out.begin(), run.out.end());
    nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(document.is_discarded()) << text;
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
    Holders({{30, fake::KillOutcome::Ends}});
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
