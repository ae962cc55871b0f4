// --wait, by what it promises: the list, then looks at the holders alone and
// full scans, until nothing holds the target, the time is up or Ctrl+C
// comes; nobody is ever ended. Whatever its intervals, a wait spends no more
// than a twenty-fifth of its length on scanning from the first list on, the
// last scan at the end of the time included (beyond one full scan after a
// release); it sees a release within a second where looks cost little; it
// looks at a measured pace, never back to back; and its last scan is at the
// end of the time. A look and a full scan both take the snapshot; only a
// full scan lists every process.
#include "app/Wait.h"
#include "tests/TestSupport.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Bounds that any sound pacing keeps, not the pacing itself.
constexpr std::uint64_t kLengthPerSpent = 25; // the share of a processor: 1/25
constexpr std::uint64_t kReleaseSeenMs = 1000;
constexpr std::uint64_t kLeastLookGapMs = 100;  // between one scan's end and the next look
constexpr std::uint64_t kLeastFullGapMs = 1000; // between full scans not after a release

bool Terminated(const std::vector<std::wstring>& log) {
    return std::any_of(log.begin(), log.end(),
                       [](const std::wstring& entry) { return entry.rfind(L"terminate", 0) == 0; });
}

// The scans of one run as the fake saw them: the first, then the wait's.
struct Scans {
    std::vector<std::uint64_t> at; // when each began
    std::vector<bool> full;
};

Scans ScansOf(const fake::World& world) {
    Scans scans;
    scans.at = world.snapshotsAt;
    scans.full.assign(scans.at.size(), false);
    for (const std::size_t taken : world.processListsAfter)
        if (taken > 0) scans.full[taken - 1] = true;
    return scans;
}

// What every wait keeps, from the record of its scans: each scan of the wait
// began only once the wait had lasted kLengthPerSpent times all that it had
// then spent, that scan included, beyond one full scan after a release
// (the first scan's cost) and beyond a last look at the end that alone costs
// more; looks are paced; full scans, but for the one after a release, are
// kLeastFullGapMs apart. With a limit, the last scan is at its end.
void ExpectPromises(const fake::World& world, std::uint64_t limitMs = 0) {
    const Scans scans = ScansOf(world);
    ASSERT_FALSE(scans.at.empty());
    const auto cost = [&](std::size_t i) {
        return world.scanCostMs + (scans.full[i] ? world.listCostMs : 0);
    };
    const std::uint64_t start = scans.at[0] + cost(0); // the first list
    std::uint64_t lastFullEnd = start;
    std::uint64_t spent = 0; // by the wait, from the first list on
    bool released = false;
    for (std::size_t i = 1; i < scans.at.size(); ++i) {
        const std::uint64_t at = scans.at[i] - start;
        const std::uint64_t gap = scans.at[i] - (scans.at[i - 1] + cost(i - 1));
        const bool afterRelease = scans.full[i] && !scans.full[i - 1] && gap == 0;
        released = released || afterRelease;
        spent += cost(i);
        // The last look, at the end of the time, and the full scan after it
        // when it found the holders gone: made even where they cost more
        // than the share, for the outcome rests on them.
        const bool atTheEnd = limitMs > 0 && at >= limitMs;
        if (atTheEnd)
            EXPECT_TRUE(at == limitMs || (afterRelease && at == limitMs + cost(i - 1))) << at;
        else // beyond the first scan's cost once a release has drawn on it
            EXPECT_LE(kLengthPerSpent * (spent - (released ? std::min(spent, cost(0)) : 0)), at)
                << "scan " << i << " at " << at;
        if (!afterRelease && !atTheEnd) {
            if (scans.full[i])
                EXPECT_GE(scans.at[i] - lastFullEnd, kLeastFullGapMs) << "scan " << i;
            else
                EXPECT_GE(gap, kLeastLookGapMs) << "scan " << i << " at " << at;
        }
        if (scans.full[i]) lastFullEnd = scans.at[i] + cost(i);
    }
    if (limitMs > 0 && world.nowMs - start >= limitMs) {
        EXPECT_GE(scans.at.back() - start, limitMs) << "the last scan is at the end of the time";
    }
}

// Ends when the holder lets go by itself; sees that within a second where
// looks cost little, through a full scan that finds nobody else.
struct ReleaseCase {
    std::uint64_t scanCostMs;
    std::uint64_t exitMs;
};

class WaitReleaseTest : public FakeWorldTest, public ::testing::WithParamInterface<ReleaseCase> {};

TEST_P(WaitReleaseTest, SeesTheReleaseWithinASecond) {
    const ReleaseCase& c = GetParam();
    Holders({{10, fake::EndOutcome::Ends}});
    world.scanCostMs = c.scanCostMs;
    fake::ExitAfter(10, c.scanCostMs + c.exitMs);
    const std::uint64_t start = world.nowMs;
    const RunResult run = RunWith({kFile, L"--wait"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, Record(10) + L"Unlocked.\n");
    EXPECT_EQ(run.err, L"");
    const std::uint64_t waited = world.nowMs - start - c.scanCostMs;
    EXPECT_GE(waited, c.exitMs);
    EXPECT_LE(waited, c.exitMs + kReleaseSeenMs);
    const Scans scans = ScansOf(world);
    EXPECT_TRUE(scans.full.back()) << "a full scan decides";
    EXPECT_FALSE(scans.full[scans.full.size() - 2]) << "after a look that found the holder gone";
    ExpectPromises(world);
    EXPECT_EQ(world.ctrlHandler, nullptr) << "Ctrl+C is the program's again after the wait";
    EXPECT_FALSE(Terminated(world.log));
}

INSTANTIATE_TEST_SUITE_P(Table, WaitReleaseTest,
                         ::testing::Values(ReleaseCase{0, 600}, ReleaseCase{0, 5000},
                                           ReleaseCase{5, 2600}, ReleaseCase{20, 9000}));

// Where every scan costs much, looks come as seldom as the share allows.
TEST_F(FakeWorldTest, ThePauseFollowsWhatAScanCosts) {
    Holders({{10, fake::EndOutcome::Ends}});
    world.scanCostMs = 120;
    fake::ExitAfter(10, 20000);
    const RunResult run = RunWith({kFile, L"--wait"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, Record(10) + L"Unlocked.\n");
    ExpectPromises(world);
    const Scans scans = ScansOf(world);
    // No look before the wait could pay for it.
    EXPECT_GE(scans.at[1] - scans.at[0], kLengthPerSpent * world.scanCostMs);
    EXPECT_GE(scans.at.size(), 4u) << "it still looks while it waits";
}

// Holders that come and go: each time the holders looked at have all let go
// a full scan comes at once, as long as the wait can afford it.
TEST_F(FakeWorldTest, HoldersThatComeAndGoCostNoMoreThanTheShare) {
    for (const std::uint64_t cost : {0u, 10u, 60u}) {
        fake::Reset();
        Holders({{10, fake::EndOutcome::Ends}});
        world.scanCostMs = cost;
        // Every 250 ms the holder is replaced by a new one.
        for (int i = 1; i <= 40; ++i)
            fake::At(cost + 250 * i - 5, [i] {
                fake::RemoveProcess(10 + i - 1);
                fake::FakeProcess& next = fake::AddProcess(10 + i, L"C:\\Apps\\p.exe");
                fake::AddHandle(next, L"\\\\?\\" + kFile);
            });
        const std::uint64_t start = world.nowMs;
        const RunResult run = RunWith({kFile, L"--wait=10", L"--json"});
        EXPECT_EQ(run.code, 2) << cost;
        EXPECT_GE(world.nowMs - start - cost, 10000u);
        ExpectPromises(world, 10000);
        EXPECT_GE(world.processLists, cost == 60 ? 3 : 10) << "newcomers are still found";
    }
}

// The time runs out: the last scan, a full one, comes at its end, and the
// holders are shown again whenever they changed, and once more at the end.
TEST_F(FakeWorldTest, WaitRunsOutWithTheCurrentList) {
    Holders({{10, fake::EndOutcome::Ends}, {20, fake::EndOutcome::Ends}});
    fake::ExitAfter(20, 300);
    const std::uint64_t start = world.nowMs;
    const RunResult run = RunWith({kFile, L"--wait=1"});
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.err, L"Still locked by:\n");
    EXPECT_EQ(run.out, Record(10) + Record(20) + Record(10) + Record(10));
    EXPECT_EQ(world.nowMs - start, 1000u);
    ExpectPromises(world, 1000);
    EXPECT_TRUE(ScansOf(world).full.back());
    EXPECT_FALSE(Terminated(world.log));
    EXPECT_EQ(world.processes.size(), 1u);
}

// Scans that cost much against the time given: all of them, the last one at
// the end of the time included, within the share; where one full scan alone
// is more than the share, the last one is a look at the holders.
TEST_F(FakeWorldTest, TheLastScanIsPaidFromTheShareToo) {
    for (const std::uint64_t limitMs : {4000u, 5000u})
        for (const std::uint64_t cost : {40u, 100u, 150u, 200u, 300u}) {
            fake::Reset();
            Holders({{10, fake::EndOutcome::Ends}});
            world.scanCostMs = cost;
            const std::uint64_t start = world.nowMs;
            const RunResult run = RunWith({kFile, L"--wait=" + std::to_wstring(limitMs / 1000)});
            EXPECT_EQ(run.code, 2) << cost;
            EXPECT_EQ(run.out, Record(10) + Record(10)) << cost;
            EXPECT_EQ(world.nowMs - start - cost, limitMs + cost) << cost;
            ExpectPromises(world, limitMs);
            const bool fits = kLengthPerSpent * cost <= limitMs;
            EXPECT_EQ(ScansOf(world).full.back(), fits) << limitMs << " " << cost;
            // All of it within the share, from the first list on, wherever
            // one scan fits into it.
            if (fits) {
                EXPECT_LE(kLengthPerSpent * (world.processorMs - cost), limitMs)
                    << limitMs << " " << cost;
            }
        }
}

// Looks that cost little and full scans that cost much: the looks leave
// room for the last scan, a full one where it fits into the share.
TEST_F(FakeWorldTest, LooksLeaveRoomForTheLastScan) {
    for (const std::uint64_t listCost : {40u, 150u, 300u}) {
        fake::Reset();
        Holders({{10, fake::EndOutcome::Ends}});
        world.scanCostMs = 10;
        world.listCostMs = listCost;
        const std::uint64_t first = world.scanCostMs + listCost;
        const RunResult run = RunWith({kFile, L"--wait=4"});
        EXPECT_EQ(run.code, 2) << listCost;
        ExpectPromises(world, 4000);
        const bool fits = kLengthPerSpent * first <= 4000;
        EXPECT_EQ(ScansOf(world).full.back(), fits) << listCost;
        if (fits)
            EXPECT_LE(kLengthPerSpent * (world.processorMs - first), 4000u) << listCost;
        else
            EXPECT_LE(kLengthPerSpent * (world.processorMs - first - world.scanCostMs), 4000u)
                << "the last look alone beyond the share";
    }
}

TEST_F(FakeWorldTest, WaitOfNoSecondsLooksOnce) {
    Holders({{10, fake::EndOutcome::Ends}});
    const RunResult run = RunWith({kFile, L"--wait=0"});
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.out, Record(10) + Record(10));
    EXPECT_EQ(run.err, L"Still locked by:\n");
    EXPECT_EQ(world.snapshotsAt.size(), 1u) << "only the first scan";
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
    // The newcomer is seen by a full scan that comes while the holders still
    // hold.
    fake::ExitAfter(10, 4600);
    // A pid used again by another instance is another process.
    fake::At(6000, [] {
        fake::RemoveProcess(20);
        fake::FakeProcess& again = fake::AddProcess(20, L"C:\\Apps\\p20.exe");
        again.creationTime = 2;
        fake::AddHandle(again, L"\\\\?\\" + kFile);
    });
    fake::ExitAfter(20, 7400);
    const std::uint64_t start = world.nowMs;
    const RunResult run = RunWith({kFile, L"--wait"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out,
              Record(10) + Record(10) + Record(20) + Record(20) + Record(20) + L"Unlocked.\n");
    EXPECT_GE(world.nowMs - start, 7400u);
    EXPECT_LE(world.nowMs - start, 7400u + kReleaseSeenMs);
    ExpectPromises(world);
    EXPECT_FALSE(Terminated(world.log));
}

TEST_F(FakeWorldTest, CtrlCEndsTheWaitAsAFailedOne) {
    Holders({{10, fake::EndOutcome::Ends}});
    fake::PressCtrlC(400);
    const std::uint64_t start = world.nowMs;
    const RunResult run = RunWith({kFile, L"--wait=60", L"-l"});
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.out, Record(10) + Record(10));
    EXPECT_EQ(run.err, L"Still locked by:\n");
    EXPECT_EQ(world.log.back(), L"ctrl-c");
    EXPECT_EQ(world.nowMs - start, 400u) << "at once";
    ExpectPromises(world);
    EXPECT_EQ(world.ctrlHandler, nullptr);
    EXPECT_EQ(world.processes.size(), 1u);
}

// What a look is foreseen to cost before it is made: the share of the
// processes it reads of what the last scan that read them cost, rounded up;
// where a look costs what any scan does, that cost.
TEST(ForeseenLookTest, InProportionToTheProcessesRead) {
    struct Case {
        std::uint64_t costMs, processesRead;
        std::size_t processes;
        std::uint64_t foreseenMs;
    };
    for (const Case& c : {Case{3000, 3000, 1, 1}, Case{3000, 3000, 2700, 2700},
                          Case{3000, 2900, 2700, 2794}, Case{10, 1000, 1, 1}, Case{0, 1000, 5, 0},
                          Case{120, 0, 1, 120}, Case{120, 0, 50, 120}, Case{400, 2, 2, 400}})
        EXPECT_EQ(ForeseenLookMs(c.costMs, c.processesRead, c.processes), c.foreseenMs)
            << c.costMs << " " << c.processesRead << " " << c.processes;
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
    EXPECT_GE(document["waitedMs"], 600);
    EXPECT_LE(document["waitedMs"], 600 + kReleaseSeenMs);
    EXPECT_TRUE(document["lastScan"].is_null());

    fake::PressCtrlC(100);
    Holders({{30, fake::EndOutcome::Ends}});
    run = RunWith({L"--json", kFile, L"--wait"});
    EXPECT_EQ(run.code, 2);
    text.assign(run.out.begin(), run.out.end());
    document = nlohmann::json::parse(text, nullptr, false);
    EXPECT_EQ(document["outcome"], "interrupted");
    EXPECT_EQ(document["waitedMs"], 100);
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
