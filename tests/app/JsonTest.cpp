// The report for scripts: the document --json writes, read back with the JSON
// library's own parser.
#include "app/Json.h"
#include "tests/TestSupport.h"

#include <nlohmann/json.hpp>

#include <string>

namespace {

using nlohmann::json;

// The document on standard output; it is ASCII, and the only thing there.
json Document(const RunResult& run) {
    std::string text;
    for (const wchar_t unit : run.out) {
        EXPECT_LT(static_cast<std::uint32_t>(unit), 0x80u) << "not ASCII";
        text.push_back(static_cast<char>(unit));
    }
    EXPECT_EQ(text.back(), '\n');
    EXPECT_TRUE(json::accept(text)) << text;
    return json::parse(text, nullptr, false);
}

void Holder(win::Pid pid, fake::KillOutcome outcome = fake::KillOutcome::Ends) {
    fake::FakeProcess& process =
        fake::AddProcess(pid, L"C:\\Apps\\p" + std::to_wstring(pid) + L".exe");
    process.killOutcome = outcome;
    fake::AddHandle(process, L"\\\\?\\" + kFile);
}

json HolderJson(win::Pid pid) {
    const std::string id = std::to_string(pid);
    return {{"pid", pid},
            {"name", "p" + id + ".exe"},
            {"user", "HOST\\user"},
            {"exe", "C:\\Apps\\p" + id + ".exe"},
            {"holds", {{{"path", "C:\\Data\\a.txt"}, {"how", "open"}}}}};
}

TEST_F(FakeWorldTest, JsonListsEveryFieldAndUnknownsAsNull) {
    fake::AddFile(L"C:\\Data", true);
    // Found through a handle and through its own loaded image.
    fake::FakeProcess& tool = fake::AddProcess(70, L"C:\\Data\\tool.exe");
    fake::AddHandle(tool, L"\\\\?\\C:\\Data\\x.txt");
    tool.modules = {L"C:\\Data\\tool.exe"};
    // Neither its image nor its account can be read.
    fake::FakeProcess& unknown = fake::AddProcess(71, L"");
    unknown.tokenOpenable = false;
    fake::AddHandle(unknown, L"\\\\?\\C:\\Data", fake::Kind::Directory);
    // One that cannot be examined.
    fake::AddProcess(72, L"C:\\svc.exe").openableForModules = false;
    world.input = L"y\n"; // never read

    const RunResult run = RunWith({L"C:\\Data", L"--json"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.err, L"");
    const json expected = {{"processes",
                            {{{"pid", 70},
                              {"name", "tool.exe"},
                              {"user", "HOST\\user"},
                              {"exe", "C:\\Data\\tool.exe"},
                              {"holds",
                               {{{"path", "C:\\Data\\x.txt"}, {"how", "open"}},
                                {{"path", "C:\\Data\\tool.exe"}, {"how", "mapped"}}}}},
                             {{"pid", 71},
                              {"name", nullptr},
                              {"user", nullptr},
                              {"exe", nullptr},
                              {"holds", {{{"path", "C:\\Data"}, {"how", "open"}}}}}}},
                           {"notExamined", 1},
                           {"unreadHandles", 0}};
    EXPECT_EQ(Document(run), expected);
    EXPECT_EQ(world.inputPos, 0u);
    EXPECT_EQ(world.processes.size(), 3u);
}

TEST_F(FakeWorldTest, JsonWithoutYesOnlyLists) {
    fake::AddFile(kFile);
    Holder(10);
    for (const auto& args : {std::vector<std::wstring>{kFile, L"--json"},
                             std::vector<std::wstring>{L"--yes", kFile, L"--json", L"--list"}}) {
        const RunResult run = RunWith(args);
        EXPECT_EQ(run.code, 0);
        const json document = Document(run);
        EXPECT_EQ(document["processes"], json::array({HolderJson(10)}));
        EXPECT_FALSE(document.contains("ended"));
    }
    EXPECT_EQ(world.processes.size(), 1u);
    EXPECT_EQ(world.inputPos, 0u);
}

TEST_F(FakeWorldTest, JsonOfAFreeTarget) {
    fake::AddFile(kFile);
    RunResult run = RunWith({kFile, L"--json"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(Document(run),
              json({{"processes", json::array()}, {"notExamined", 0}, {"unreadHandles", 0}}));
    // With --yes: nothing to end, and no second scan.
    run = RunWith({kFile, L"--json", L"-y"});
    EXPECT_EQ(run.code, 0);
    const json document = Document(run);
    EXPECT_EQ(document["ended"], json::array());
    EXPECT_EQ(document["notEnded"], json::array());
    EXPECT_TRUE(document["secondScan"].is_null());
    EXPECT_EQ(world.offeredSizes.size(), 2u);
}

struct EndingCase {
    std::vector<std::pair<win::Pid, fake::KillOutcome>> holders;
    bool replacement; // a new holder takes the place of the first one ended
    int code;
    std::vector<win::Pid> ended, notEnded, stillHolding;
};

class JsonEndingTest : public FakeWorldTest, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(JsonEndingTest, TellsWhatWasEndedAndWhatStillHolds) {
    const EndingCase& c = GetParam();
    fake::AddFile(kFile);
    for (const auto& holder : c.holders)
        Holder(holder.first, holder.second);
    if (c.replacement)
        world.onTerminate = [](win::Pid) {
            if (!fake::TheWorld().processes.empty() && fake::TheWorld().processes.back().pid == 99)
                return;
            Holder(99);
        };
    const RunResult run = RunWith({L"--json", kFile, L"--yes"});
    EXPECT_EQ(run.code, c.code);
    EXPECT_EQ(run.err, L"");
    const json document = Document(run);
    json listed = json::array();
    for (const auto& holder : c.holders)
        listed.push_back(HolderJson(holder.first));
    EXPECT_EQ(document["processes"], listed);
    EXPECT_EQ(document["ended"], json(c.ended));
    EXPECT_EQ(document["notEnded"], json(c.notEnded));
    json still = json::array();
    for (const win::Pid pid : c.stillHolding)
        still.push_back(HolderJson(pid));
    EXPECT_EQ(document["secondScan"],
              json({{"processes", still}, {"notExamined", 0}, {"unreadHandles", 0}}));
    EXPECT_EQ(document.size(), 6u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, JsonEndingTest,
    ::testing::Values(EndingCase{{{10, fake::KillOutcome::Ends}, {20, fake::KillOutcome::Ends}},
                                 false,
                                 0,
                                 {10, 20},
                                 {},
                                 {}},
                      EndingCase{
                          {{10, fake::KillOutcome::Ends}, {20, fake::KillOutcome::TerminateFails}},
                          false,
                          2,
                          {10},
                          {20},
                          {20}},
                      EndingCase{{{10, fake::KillOutcome::Ends}}, true, 2, {10}, {}, {99}}));

TEST_F(FakeWorldTest, JsonCountsAHolderGoneMeanwhileAsEnded) {
    fake::AddFile(kFile);
    Holder(10);
    Holder(20);
    world.onTerminate = [this](win::Pid pid) {
        if (pid == 10) world.processes.clear();
    };
    const RunResult run = RunWith({kFile, L"--json", L"--yes"});
    EXPECT_EQ(run.code, 0);
    const json document = Document(run);
    EXPECT_EQ(document["ended"], json({10, 20}));
    EXPECT_EQ(document["notEnded"], json::array());
    EXPECT_EQ(document["secondScan"]["processes"], json::array());
}

TEST_F(FakeWorldTest, JsonKeepsTheMembersInReadingOrder) {
    fake::AddFile(kFile);
    Holder(10);
    const RunResult run = RunWith({kFile, L"--json", L"--yes"});
    std::string text(run.out.begin(), run.out.end());
    const std::size_t processes = text.find("\"processes\"");
    const std::size_t notExamined = text.find("\"notExamined\"");
    const std::size_t ended = text.find("\"ended\"");
    const std::size_t second = text.find("\"secondScan\"");
    EXPECT_LT(processes, notExamined);
    EXPECT_LT(notExamined, ended);
    EXPECT_LT(ended, second);
    EXPECT_NE(second, std::string::npos);
}

TEST_F(FakeWorldTest, JsonTextIsValidWhateverTheNames) {
    fake::UseLinuxRules();
    // Bytes that are not UTF-8 arrive as units U+DC80..U+DCFF, one per byte.
    const std::wstring raw =
        std::wstring(L"/data/caf") + wchar_t(0xDCE9) + L" " + wchar_t(0xDCFF) + L".txt";
    const std::wstring fine = L"/data/\u00e9t\u00e9 \U0001F600 \"q\" \\ \t.txt";
    LockingProcess process{
        10, std::wstring(L"/opt/b") + wchar_t(0xDC80), L"j\u00fcrgen", {raw, fine}};
    process.lockedHow = {HoldKind::Open, HoldKind::Open};
    // Built directly, as a system whose handle queries cannot block gives it:
    // then there is no count of unread handles.
    const JsonDocument document = ScanDocument({{process}, 0, 0});
    EXPECT_EQ(json::parse(document.dump()),
              json({{"processes",
                     {{{"pid", 10},
                       {"name", "b\xEF\xBF\xBD"},
                       {"nameBytes", "6280"},
                       {"user", "j\xC3\xBCrgen"},
                       {"exe", "/opt/b\xEF\xBF\xBD"},
                       {"exeBytes", "2f6f70742f6280"},
                       {"holds",
                        {{{"path", "/data/caf\xEF\xBF\xBD \xEF\xBF\xBD.txt"},
                          {"pathBytes", "2f646174612f636166e920ff2e747874"},
                          {"how", "open"}},
                         {{"path", "/data/\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80 \"q\" \\ \t.txt"},
                          {"how", "open"}}}}}}},
                    {"notExamined", 0}}));
}

TEST_F(FakeWorldTest, JsonOfHoldsWithoutTheirKind) {
    LockingProcess process{5, L"C:\\x.exe", L"", {L"C:\\a", L"C:\\b", L"C:\\c"}};
    process.lockedHow = {HoldKind::Cwd, HoldKind::Root};
    // Built directly: a system that cannot tell how a path is held says null.
    const JsonDocument document = ScanDocument({{process}, 0, 0});
    EXPECT_EQ(json::parse(document.dump())["processes"][0]["holds"],
              json({{{"path", "C:\\a"}, {"how", "cwd"}},
                    {{"path", "C:\\b"}, {"how", "root"}},
                    {{"path", "C:\\c"}, {"how", nullptr}}}));
}

} // namespace
