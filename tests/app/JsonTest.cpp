// The report for scripts: the document --json writes, read back with the JSON
// library's own parser.
#include "app/Json.h"
#include "core/PathRules.h"
#include "tests/TestSupport.h"

#include <nlohmann/json.hpp>

#include <string>

namespace {

using nlohmann::json;

// The members the contract requires of every scan, and of the document of a
// run around it; each scan of the document has them too.
void ExpectScanMembers(const json& scan) {
    // A null value passes, because contains() asks for the key alone. This matters for "failure",
    // which is null after a scan that ran, as Scan() below spells out.
    for (const char* key :
         {"processes", "notExamined", "unreadHandles", "unreadLookups", "heldUnseen", "failure"})
        EXPECT_TRUE(scan.contains(key)) << key << " missing from " << scan.dump();
    for (const json& process : scan["processes"])
        for (const char* key : {"pid", "name", "user", "exe", "holds"})
            EXPECT_TRUE(process.contains(key)) << key << " missing from " << process.dump();
}

// The checks are picked by what the document contains, so one function serves a plain listing, a
// run that ended processes and a run that waited. It returns void because ASSERT_TRUE can stand
// only in such a function; a document that is no object stops the checks here.
void ExpectContract(const json& document) {
    ASSERT_TRUE(document.is_object());
    EXPECT_EQ(document["schemaVersion"], kJsonSchemaVersion);
    EXPECT_TRUE(document["target"].contains("typed"));
    EXPECT_TRUE(document["target"].contains("resolved"));
    // The first scan has no object of its own: its members lie beside "schemaVersion" and
    // "target", so the document itself is passed as a scan.
    ExpectScanMembers(document);
    // "ended" is the mark of a run with --yes. Once it is there, the other members of the ending
    // must be there too, even when they are empty or null.
    if (document.contains("ended")) {
        for (const char* key : {"gentle", "closed", "letGo", "notEnded", "secondScan"})
            EXPECT_TRUE(document.contains(key)) << key;
        // These three words are the whole set accepted here. A new reason for a process left
        // running has to be added to this list as well as to the writer.
        for (const json& process : document["notEnded"])
            EXPECT_TRUE(process["why"] == "failed" || process["why"] == "critical" ||
                        process["why"] == "caller")
                << process.dump();
        // Null stands for a second scan that was not made, as when the target was free and there
        // was nothing to end.
        if (!document["secondScan"].is_null()) ExpectScanMembers(document["secondScan"]);
    }
    // "outcome" is the mark of a wait. Its last scan is null when the target came free, so the
    // members are checked only where a scan is given.
    if (document.contains("outcome") && !document["lastScan"].is_null())
        ExpectScanMembers(document["lastScan"]);
}

// A document's text read back. It is laid out byte for byte as the JSON
// library lays out what it reads from it (indented by two, in ASCII), and
// ends with a line end.
json Parsed(const std::string& text) {
    // accept() reports bad text without throwing, and both parses below are told not to throw
    // either. Broken text therefore shows up as failed expectations with the text printed, not as
    // an exception.
    EXPECT_TRUE(json::accept(text)) << text;
    // The ordered type keeps members as they stand in the text. The plain json type sorts them by
    // key, so its dump would differ from a correct document.
    const nlohmann::ordered_json read = nlohmann::ordered_json::parse(text, nullptr, false);
    // The line end is added by hand because dump() writes none after the closing brace.
    EXPECT_EQ(text, read.dump(2, ' ', true) + "\n");
    // The result is the plain type, so tests compare members and values without regard to member
    // order. Array order still counts.
    return json::parse(text, nullptr, false);
}

// The document on standard output; it is ASCII, and the only thing there.
json Document(const RunResult& run) {
    std::string text;
    for (const wchar_t unit : run.out) {
        // The check is made before the cast, since narrowing a wide unit to char would hide what
        // it was. It is done unit by unit because the run's output is held as wide text.
        EXPECT_LT(static_cast<std::uint32_t>(unit), 0x80u) << "not ASCII";
        text.push_back(static_cast<char>(unit));
    }
    EXPECT_EQ(text.back(), '\n');
    const json document = Parsed(text);
    // Each test that reads its output through here gets the contract checked as well, and need
    // only state what is particular to it.
    ExpectContract(document);
    return document;
}

// One scan written as the document writes it, and read back.
std::string ScanText(const ScanResult& scan) {
    JsonWriter writer;
    // With keepText the whole document stays in writer.text for the caller. Without it the writer
    // hands its text on to standard output and ends up empty, as JsonIsWrittenAsItGoes shows.
    writer.keepText = true;
    BeginObject(writer);
    // WriteScan writes members without braces around them, which lets the same function fill the
    // top level of a run's document. The caller must open the object first and close it
    // afterwards.
    WriteScan(writer, scan);
    EndObject(writer);
    EndDocument(writer);
    return writer.text;
}

// Going through Parsed means that the layout of the text is checked too, not just its values.
json ScanJson(const ScanResult& scan) {
    return Parsed(ScanText(scan));
}

// The members every scan has, around its processes.
json Scan(json processes, int notExamined = 0) {
    // Each inner pair starts with a string, so the JSON library turns the outer list into an
    // object and not into an array of arrays. Tests compare with this whole object, so a member
    // added to the scan has to be added here.
    return {{"processes", std::move(processes)},
            {"systemHolders", json::array()},
            {"notExamined", notExamined},
            {"processesHidden", false},
            {"unreadHandles", 0},
            {"unreadLookups", 0},
            {"heldUnseen", false},
            {"failure", nullptr}};
}

// The document of a run: its version and target, then the scan.
json RunJson(const std::string& typed, const std::string& resolved, json processes,
             int notExamined = 0) {
    json document = {{"schemaVersion", kJsonSchemaVersion},
                     {"target", {{"typed", typed}, {"resolved", resolved}}}};
    // update() merges the scan's members into the top level, where the document keeps its first
    // scan, and does not nest them under a key.
    document.update(Scan(std::move(processes), notExamined));
    return document;
}

// The names made here and the ones in HolderJson must agree: pid 10 is C:\Apps\p10.exe in both.
// The file kFile itself is not added here; the tests do that first.
void Holder(win::Pid pid, fake::EndOutcome outcome = fake::EndOutcome::Ends) {
    fake::FakeProcess& process =
        fake::AddProcess(pid, L"C:\\Apps\\p" + std::to_wstring(pid) + L".exe");
    process.endOutcome = outcome;
    fake::AddHandle(process, L"\\\\?\\" + kFile);
}

// This is what the document must say of a process made by Holder: one hold, of kFile, by an open
// handle, with no lock and no service. The doubled braces around the hold make an array with one
// object in it.
json HolderJson(win::Pid pid) {
    const std::string id = std::to_string(pid);
    return {{"pid", pid},
            {"name", "p" + id + ".exe"},
            {"user", "HOST\\user"},
            {"exe", "C:\\Apps\\p" + id + ".exe"},
            {"service", nullptr},
            {"services", json::array()},
            {"container", nullptr},
            {"holds",
             {{{"path", "C:\\Data\\a.txt"},
               {"how", "open"},
               {"lock", nullptr},
               {"locks", json::array()}}}}};
}

// Three processes cover the cases: 70 holds two paths in two ways, 71 holds the folder but tells
// nothing of itself, and 72 cannot be looked into. The last is not listed; it raises "notExamined"
// to 1, the final argument of RunJson.
TEST_F(FakeWorldTest, JsonListsEveryFieldAndUnknownsAsNull) {
    fake::AddFile(L"C:\\Data", true);
    // Found through a handle and through its own loaded image.
    fake::FakeProcess& tool = fake::AddProcess(70, L"C:\\Data\\tool.exe");
    // The hold through the handle is expected first, as "open", and the one through the loaded
    // image after it, as "mapped". The comparison is sensitive to that order.
    fake::AddHandle(tool, L"\\\\?\\C:\\Data\\x.txt");
    tool.modules = {L"C:\\Data\\tool.exe"};
    // Neither its image nor its account can be read.
    fake::FakeProcess& unknown = fake::AddProcess(71, L"");
    // The unopenable token makes "user" null, and the empty image path makes both "name" and "exe"
    // null. The process is listed all the same, because its handle was read.
    unknown.tokenOpenable = false;
    fake::AddHandle(unknown, L"\\\\?\\C:\\Data", fake::Kind::Directory);
    // One that cannot be examined.
    fake::AddProcess(72, L"C:\\svc.exe").openableForModules = false;
    world.input = L"y\n"; // never read

    const RunResult run = RunWith({L"C:\\Data", L"--json"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.err, L"");
    const json expected = RunJson("C:\\Data", "C:\\Data\\",
                                  {{{"pid", 70},
                                    {"name", "tool.exe"},
                                    {"user", "HOST\\user"},
                                    {"exe", "C:\\Data\\tool.exe"},
                                    {"service", nullptr},
                                    {"services", json::array()},
                                    {"container", nullptr},
                                    {"holds",
                                     {{{"path", "C:\\Data\\x.txt"},
                                       {"how", "open"},
                                       {"lock", nullptr},
                                       {"locks", json::array()}},
                                      {{"path", "C:\\Data\\tool.exe"},
                                       {"how", "mapped"},
                                       {"lock", nullptr},
                                       {"locks", json::array()}}}}},
                                   {{"pid", 71},
                                    {"name", nullptr},
                                    {"user", nullptr},
                                    {"exe", nullptr},
                                    {"service", nullptr},
                                    {"services", json::array()},
                                    {"container", nullptr},
                                    {"holds",
                                     {{{"path", "C:\\Data"},
                                       {"how", "open"},
                                       {"lock", nullptr},
                                       {"locks", json::array()}}}}}},
                                  1);
    EXPECT_EQ(Document(run), expected);
    // The answer waiting in the input is untouched, so no question was put, and the three
    // processes are all still there.
    EXPECT_EQ(world.inputPos, 0u);
    EXPECT_EQ(world.processes.size(), 3u);
}

TEST_F(FakeWorldTest, JsonWithoutYesOnlyLists) {
    fake::AddFile(kFile);
    Holder(10);
    // The second set of arguments has --yes together with --list: listing wins and nothing is
    // ended. It also puts an option before the target.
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
    // The whole document is compared, so a stray "ended" or "outcome" would fail here too.
    EXPECT_EQ(Document(run), RunJson("C:\\Data\\a.txt", "C:\\Data\\a.txt", json::array()));
    // With --yes: nothing to end, and no second scan.
    run = RunWith({kFile, L"--json", L"-y"});
    EXPECT_EQ(run.code, 0);
    const json document = Document(run);
    json expected = RunJson("C:\\Data\\a.txt", "C:\\Data\\a.txt", json::array());
    // With --yes the members of the ending are present even though there was nothing to end. A
    // script can then read them without first asking whether the target was free.
    expected.update({{"gentle", false},
                     {"closed", json::array()},
                     {"ended", json::array()},
                     {"letGo", json::array()},
                     {"notEnded", json::array()},
                     {"secondScan", nullptr}});
    EXPECT_EQ(document, expected);
    // Two runs have left two entries, one for each, so the run with --yes did not read the handle
    // table again.
    EXPECT_EQ(world.offeredSizes.size(), 2u);
}

// One run with --yes. The pids in notEnded are expected with the reason "failed", and those in
// stillHolding make up the second scan. The two lists differ when a new process has taken hold of
// the file.
struct EndingCase {
    std::vector<std::pair<win::Pid, fake::EndOutcome>> holders;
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
    // The hook adds process 99 while another is being ended. It first looks at the end of the
    // process list, so that a further call does not add 99 twice; the test for an empty list must
    // come before back().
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
    // The first list is taken before anything is ended, so it names all the original holders in
    // the order they were added, whatever became of them later.
    json listed = json::array();
    for (const auto& holder : c.holders)
        listed.push_back(HolderJson(holder.first));
    EXPECT_EQ(document["processes"], listed);
    EXPECT_EQ(document["ended"], json(c.ended));
    json notEnded = json::array();
    for (const win::Pid pid : c.notEnded)
        notEnded.push_back({{"pid", pid}, {"why", "failed"}});
    EXPECT_EQ(document["notEnded"], notEnded);
    json still = json::array();
    for (const win::Pid pid : c.stillHolding)
        still.push_back(HolderJson(pid));
    // Comparing with a full Scan also requires the counters of the second scan to be 0 and its
    // failure to be null.
    EXPECT_EQ(document["secondScan"], Scan(still));
    // The 16 members are the version and the target, 8 of the scan and 6 of the ending. The count
    // catches a member that no other expectation here names.
    EXPECT_EQ(document.size(), 16u);
}

// When both holders end, the code is 0. When 20 cannot be ended, it is in both notEnded and the
// second scan, and the code is 2. When 10 ends but 99 takes its place, notEnded is empty and the
// code is still 2: the second scan decides, not the success of each ending.
INSTANTIATE_TEST_SUITE_P(
    Table, JsonEndingTest,
    ::testing::Values(EndingCase{{{10, fake::EndOutcome::Ends}, {20, fake::EndOutcome::Ends}},
                                 false,
                                 0,
                                 {10, 20},
                                 {},
                                 {}},
                      EndingCase{
                          {{10, fake::EndOutcome::Ends}, {20, fake::EndOutcome::TerminateFails}},
                          false,
                          2,
                          {10},
                          {20},
                          {20}},
                      EndingCase{{{10, fake::EndOutcome::Ends}}, true, 2, {10}, {}, {99}}));

// Clearing the process list while 10 is being ended takes 20 away before its own turn. It is still
// expected under "ended", not "notEnded", since it no longer holds the file.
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

// The order is looked for in the raw text, because the json that Document returns has its keys
// sorted.
TEST_F(FakeWorldTest, JsonKeepsTheMembersInReadingOrder) {
    fake::AddFile(kFile);
    Holder(10);
    const RunResult run = RunWith({kFile, L"--json", L"--yes"});
    std::string text(run.out.begin(), run.out.end());
    const std::size_t processes = text.find("\"processes\"");
    const std::size_t notExamined = text.find("\"notExamined\"");
    const std::size_t ended = text.find("\"ended\"");
    const std::size_t second = text.find("\"secondScan\"");
    // find() gives the largest possible value for a key that is missing, so a missing key on the
    // left of one of these comparisons fails it. "secondScan" stands only on the right, and so
    // needs the check of its own at the end.
    EXPECT_LT(processes, notExamined);
    EXPECT_LT(notExamined, ended);
    EXPECT_LT(ended, second);
    EXPECT_NE(second, std::string::npos);
}

TEST_F(FakeWorldTest, JsonTextIsValidWhateverTheNames) {
    // Under these rules the name is the part after the last slash: /opt/b and a raw byte gives "b"
    // and that byte.
    fake::UseLinuxRules();
    // Bytes that are not UTF-8 arrive as units U+DC80..U+DCFF, one per byte.
    const std::wstring raw =
        std::wstring(L"/data/caf") + wchar_t(0xDCE9) + L" " + wchar_t(0xDCFF) + L".txt";
    // Every kind of character the document escapes, or writes as it is.
    const std::wstring fine =
        L"/data/\u00e9t\u00e9 \U0001F600 \"q\" \\ \t\x01\x1f\x7f\b\f\n\r\u2028/~.txt";
    // A unit that is no character and no raw byte.
    const std::wstring broken = std::wstring(L"/data/") + wchar_t(0xD800) + L"x";
    LockingProcess process{
        10, std::wstring(L"/opt/b") + wchar_t(0xDC80), L"j\u00fcrgen", {raw, fine, broken}};
    // The kinds go with the paths by position: raw and fine are open, broken is a current
    // directory.
    process.lockedHow = {HoldKind::Open, HoldKind::Open, HoldKind::Cwd};
    // "service" repeats the first entry of "services". A raw byte in a service name is replaced
    // too, but no member with its bytes is expected for it.
    process.services = {L"a\u00e9.service", std::wstring(L"b") + wchar_t(0xDCFF)};
    // Built directly, as a system whose handle queries cannot block gives it:
    // its count of unread handles is 0 all the same.
    EXPECT_EQ(ScanJson({{process}, 0, 0}),
              Scan({{{"pid", 10},
                     {"name", "b\xEF\xBF\xBD"},
                     {"nameBytes", "6280"},
                     {"user", "j\xC3\xBCrgen"},
                     {"exe", "/opt/b\xEF\xBF\xBD"},
                     {"exeBytes", "2f6f70742f6280"},
                     {"service", "a\xC3\xA9.service"},
                     {"services", {"a\xC3\xA9.service", "b\xEF\xBF\xBD"}},
                     {"container", nullptr},
                     {"holds",
                      {{{"path", "/data/caf\xEF\xBF\xBD \xEF\xBF\xBD.txt"},
                        {"pathBytes", "2f646174612f636166e920ff2e747874"},
                        {"how", "open"},
                        {"lock", nullptr},
                        {"locks", json::array()}},
                       {{"path", "/data/\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80 \"q\" \\ "
                                 "\t\x01\x1f\x7f\b\f\n\r\xE2\x80\xA8/~.txt"},
                        {"how", "open"},
                        {"lock", nullptr},
                        {"locks", json::array()}},
                       {{"path", "/data/\xEF\xBF\xBDx"},
                        {"how", "cwd"},
                        {"lock", nullptr},
                        {"locks", json::array()}}}}}}));
}

// A document longer than the writer's block leaves for standard output while
// it is written, not once at its end, and reads back whole.
TEST_F(FakeWorldTest, JsonIsWrittenAsItGoes) {
    LockingProcess process{10, L"C:\\x.exe", L"HOST\\user", {}};
    // The number of paths must be large enough for the text to pass the writer's block size, or
    // the check halfway would prove nothing. lockedHow stays empty, so each "how" is null.
    for (int i = 0; i < 4000; ++i)
        process.lockedPaths.push_back(L"C:\\Data\\file-" + std::to_wstring(i) + L".txt");
    const ScanResult scan{{process}, 0, 0};
    JsonWriter writer;
    BeginRunDocument(writer, L"C:\\Data", ScanTarget{L"C:\\Data\\", true}, scan);
    // Both parts are counted: what has reached standard output and what is still pending there.
    // The measure has to be taken before EndRunDocument, which sends the rest.
    const std::size_t outBefore = world.out.size() + world.outPending.size();
    EXPECT_GT(outBefore, kJsonBlockBytes / 2);
    // What the writer still holds is less than one block, so its memory use does not grow with the
    // number of paths.
    EXPECT_LT(writer.text.size(), kJsonBlockBytes);
    EndRunDocument(writer);
    EXPECT_EQ(writer.text, "");
    // The output is wrapped as the result of a run so that Document can check it like any other.
    // That the pieces join without loss is shown by the last of the 4000 paths, index 3999.
    const json document = Document(RunResult{0, world.out + world.outPending, L""});
    EXPECT_EQ(document["processes"][0]["holds"].size(), 4000u);
    EXPECT_EQ(document["processes"][0]["holds"][3999], json({{"path", "C:\\Data\\file-3999.txt"},
                                                             {"how", nullptr},
                                                             {"lock", nullptr},
                                                             {"locks", json::array()}}));
}

// Paths kept as the system's bytes make the same document as their wide
// text, raw bytes and locks included.
TEST_F(FakeWorldTest, JsonOfPathsKeptAsBytesIsThatOfTheirText) {
    // The paths cover plain text, a quote and a backslash, a control character, UTF-8 beyond ASCII
    // and a byte that is not UTF-8, since each of these takes its own way through the escaping.
    NativePathSet set;
    for (const std::string path : {"/d/a.txt", "/d/\"q\\", "/d/\x01", "/d/caf\xc3\xa9", "/d/\xff"})
        AddUniqueNativePath(set, path, HoldKind::Open);
    LockingProcess native{10, L"/usr/bin/x", L"me", {}};
    MoveNativePathsInto(set, native);
    native.locks.push_back(HeldLock{L"/d/a.txt", LockKind::Posix, true});
    native.locks.push_back(HeldLock{L"/d/caf\u00e9", LockKind::Ofd, false});
    // The copy is made once paths and locks are in place, so the two processes differ in nothing
    // but the form of their paths after the widening.
    LockingProcess wide = native;
    WidenLockedPaths(wide);
    const std::string expected = ScanText(ScanResult{{wide}, 0, 0});
    EXPECT_EQ(ScanText(ScanResult{{native}, 0, 0}), expected);
    // Both texts have just been compared, so looking into one of them serves for both. Holds keep
    // the order in which the paths were added: a.txt is at 0 and the accented name at 3.
    const json holds = Parsed(expected)["processes"][0]["holds"];
    ASSERT_EQ(holds.size(), 5u);
    EXPECT_EQ(holds[0]["lock"]["kind"], "posix");
    EXPECT_EQ(holds[3]["locks"].size(), 1u);
}

TEST_F(FakeWorldTest, JsonOfHoldsWithoutTheirKind) {
    LockingProcess process{5, L"C:\\x.exe", L"", {L"C:\\a", L"C:\\b", L"C:\\c"}};
    // Two kinds are given for three paths. The third path has no entry at its position, and its
    // "how" must come out as null instead of being read past the end of the list.
    process.lockedHow = {HoldKind::Cwd, HoldKind::Root};
    // Built directly: a system that cannot tell how a path is held says null.
    EXPECT_EQ(
        ScanJson({{process}, 0, 0})["processes"][0]["holds"],
        json({{{"path", "C:\\a"}, {"how", "cwd"}, {"lock", nullptr}, {"locks", json::array()}},
              {{"path", "C:\\b"}, {"how", "root"}, {"lock", nullptr}, {"locks", json::array()}},
              {{"path", "C:\\c"}, {"how", nullptr}, {"lock", nullptr}, {"locks", json::array()}}}));
}

// Why each process was not ended, and those that let go in time, as the
// ending gives them.
TEST_F(FakeWorldTest, JsonSaysWhyEachProcessWasNotEnded) {
    // The ending is filled in by hand so that all three reasons appear in one document. "gentle"
    // and "closed" are left alone, which shows their defaults: false and an empty array.
    Ending ending;
    ending.ended = {10};
    ending.letGo = {15};
    ending.notEnded = {
        {20, NotEndedWhy::Failed}, {30, NotEndedWhy::Critical}, {40, NotEndedWhy::Caller}};
    ending.secondScan = ScanResult{};
    // One member of the second scan is moved off its default, to show that the scan's own values
    // are written.
    ending.secondScan->heldUnseen = true;
    JsonWriter writer;
    writer.keepText = true;
    BeginObject(writer);
    // Like WriteScan, this writes members without braces, so the object has to be opened and
    // closed around it.
    WriteEnding(writer, ending);
    EndObject(writer);
    EndDocument(writer);
    EXPECT_EQ(Parsed(writer.text),
              json::parse(R"({"gentle": false, "closed": [], "ended": [10], "letGo": [15],
                  "notEnded": [{"pid": 20, "why": "failed"}, {"pid": 30, "why": "critical"},
                               {"pid": 40, "why": "caller"}],
                  "secondScan": {"processes": [], "systemHolders": [], "notExamined": 0,
                                 "processesHidden": false, "unreadHandles": 0,
                                 "unreadLookups": 0, "heldUnseen": true, "failure": null}})"));
}

TEST_F(FakeWorldTest, JsonOfACriticalHolder) {
    fake::AddFile(kFile);
    Holder(10);
    // Index 0 is the process just added by Holder, the only one in the world. It is reported with
    // the reason "critical", and the exit code is 2 because the target stays held.
    world.processes[0].critical = fake::Critical::Yes;
    const RunResult run = RunWith({kFile, L"--json", L"--yes"});
    EXPECT_EQ(run.code, 2);
    const json document = Document(run);
    EXPECT_EQ(document["notEnded"], json::parse(R"([{"pid": 10, "why": "critical"}])"));
}

// A scan that could not run says why, in place of a list that would read as
// nobody.
TEST_F(FakeWorldTest, JsonOfAScanThatCouldNotRun) {
    ScanResult failed;
    // "processes" is an empty array here just as for a free target; the text in "failure" is what
    // tells the two apart.
    failed.failure = L"/proc cannot be read: it is not mounted";
    JsonWriter writer;
    writer.keepText = true;
    BeginRunDocument(writer, L"a.txt", ScanTarget{L"/w/a.txt"}, failed);
    EndRunDocument(writer);
    // The version is written out as 1 and not taken from kJsonSchemaVersion, so raising the
    // constant means changing this text too.
    EXPECT_EQ(Parsed(writer.text), json::parse(R"({"schemaVersion": 1, "target": {"typed": "a.txt",
                  "resolved": "/w/a.txt"}, "processes": [], "systemHolders": [], "notExamined": 0,
                  "processesHidden": false,
                  "unreadHandles": 0, "unreadLookups": 0, "heldUnseen": false,
                  "failure": "/proc cannot be read: it is not mounted"})"));
}

// With --json a first scan that cannot run is a document that says why, as
// well as the line on standard error; nothing is ended or waited for.
TEST_F(FakeWorldTest, JsonOfARunWhoseScanCannotRun) {
    fake::AddFile(kFile);
    Holder(10);
    for (const auto& args : {std::vector<std::wstring>{kFile, L"--json", L"--yes"},
                             std::vector<std::wstring>{kFile, L"--json", L"--wait"}}) {
        // The failing reply is set again for each run, so that the first scan of both fails.
        // Neither --yes nor --wait goes any further then: the exit code is 4, and the document has
        // neither "ended" nor "outcome".
        world.snapshotReplies = {{0xC0000022, 0}};
        const RunResult run = RunWith(args);
        EXPECT_EQ(run.code, 4);
        EXPECT_EQ(run.err, L"Cannot tell what holds the target: the system's table of open "
                           L"handles could not be read.\n");
        const json document = Document(run);
        EXPECT_EQ(document["failure"], "the system's table of open handles could not be read");
        EXPECT_EQ(document["processes"], json::array());
        EXPECT_FALSE(document.contains("ended"));
        EXPECT_FALSE(document.contains("outcome"));
    }
    // The holder is still there after the run with --yes: without a list of holders nothing was
    // ended.
    EXPECT_EQ(world.processes.size(), 1u);
}

// Every word a wait's outcome is written with, each from a run that ends
// that way, in a document whose members come in one order.
struct WaitWordCase {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing; they
    // reach the fake world through its own functions.
    void (*setUp)();
    int code;
    const char* outcome;
    bool lastScan; // a scan decided, and is given; null when unlocked
};

class JsonWaitWordTest : public FakeWorldTest,
                         public ::testing::WithParamInterface<WaitWordCase> {};

TEST_P(JsonWaitWordTest, EachOutcomeHasItsWord) {
    const WaitWordCase& c = GetParam();
    Holders({{10, fake::EndOutcome::Ends}});
    // The setup comes after Holders, since a case may name process 10, and before the run, whose
    // events it schedules.
    c.setUp();
    const RunResult run = RunWith({kFile, L"--wait=1", L"--json"});
    EXPECT_EQ(run.code, c.code);
    const std::string text(run.out.begin(), run.out.end());
    // The ordered type is needed for the comparison of keys below, which fixes both the set of
    // members and their order.
    const nlohmann::ordered_json document = nlohmann::ordered_json::parse(text, nullptr, false);
    ASSERT_FALSE(document.is_discarded()) << text;
    std::vector<std::string> keys;
    for (const auto& member : document.items())
        keys.push_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "target", "processes",
                                              "systemHolders", "notExamined", "processesHidden",
                                              "unreadHandles", "unreadLookups", "heldUnseen",
                                              "failure", "outcome", "waitedMs", "lastScan"}));
    EXPECT_EQ(document["outcome"], c.outcome);
    // On success "lastScan" is null and not an empty scan, so is_object() tells the two cases
    // apart.
    EXPECT_EQ(document["lastScan"].is_object(), c.lastScan) << text;
}

// The events set for 300 come before the limit of --wait=1 is reached; with no event, the limit
// itself ends the run as "timedOut". Of the four outcomes, "unlocked" alone gives code 0 and no
// last scan.
INSTANTIATE_TEST_SUITE_P(
    Table, JsonWaitWordTest,
    ::testing::Values(
        WaitWordCase{"Unlocked", [] { fake::ExitAfter(10, 300); }, 0, "unlocked", false},
        WaitWordCase{"TimedOut", [] {}, 2, "timedOut", true},
        WaitWordCase{"Interrupted", [] { fake::PressCtrlC(300); }, 2, "interrupted", true},
        WaitWordCase{
            "ScanFailed",
            [] { fake::At(100, [] {
                     // The failure is set for a later moment so that the first scan succeeds. If
                     // that one failed, the document would have no "outcome" at all, as
                     // JsonOfARunWhoseScanCannotRun shows.
                     fake::TheWorld().snapshotReplies = {{0xC0000022, 0}};
                 }); }, 4,
            "scanFailed", true}),
    [](const ::testing::TestParamInfo<WaitWordCase>& info) {
        // The name becomes part of the test's name, where the test library accepts only letters,
        // digits and underscores, and it must differ from case to case.
        return std::string(info.param.name);
    });

} // namespace

namespace {

// Locks go with the hold of their path, the first as "lock", all as
// "locks"; what the system holds is its own array.
TEST_F(FakeWorldTest, JsonOfLocksAndOfWhatTheSystemHolds) {
    LockingProcess process{7, L"/usr/bin/sqlite3", L"ana", {L"/d/app.db", L"/d/log"}};
    process.lockedHow = {HoldKind::Open, HoldKind::Ring};
    // Both locks are on the first path, so the second hold has none. The first covers 10 to 19 for
    // writing. In the second the flag before the last number is set, meaning no end: "end" is null
    // and the 0 after it is not written.
    process.locks = {{L"/d/app.db", LockKind::Posix, true, 10, false, 19},
                     {L"/d/app.db", LockKind::Flock, false, 0, true, 0}};
    ScanResult scan{{process}, 0, 0};
    SystemHolder loop;
    loop.kind = SystemHoldKind::LoopDevice;
    loop.path = L"/d/disk.img";
    loop.holder = L"/dev/loop3";
    loop.mountedAt = {L"/mnt/img"};
    // The commands are expected in the order given here: the image is unmounted before its loop
    // device is detached.
    loop.release = {L"umount /mnt/img", L"losetup -d /dev/loop3"};
    // The swap file leaves holder, layer and mount points unset. In the document the first two
    // become null and the mount points an empty array.
    SystemHolder swap;
    swap.kind = SystemHoldKind::Swap;
    swap.path = L"/d/swap";
    swap.release = {L"swapoff /d/swap"};
    scan.systemHolders = {loop, swap};
    const json document = ScanJson(scan);
    const json posix = {{"kind", "posix"}, {"mode", "write"}, {"start", 10}, {"end", 19}};
    const json flock = {{"kind", "flock"}, {"mode", "read"}, {"start", 0}, {"end", nullptr}};
    // "lock" repeats the first entry of "locks", so the order of the process's lock list decides
    // which one a reader of the single member sees.
    EXPECT_EQ(
        document["processes"][0]["holds"],
        json({{{"path", "/d/app.db"}, {"how", "open"}, {"lock", posix}, {"locks", {posix, flock}}},
              {{"path", "/d/log"},
               {"how", "ioUring"},
               {"lock", nullptr},
               {"locks", json::array()}}}));
    EXPECT_EQ(document["systemHolders"],
              json::parse(R"([{"kind": "loopDevice", "path": "/d/disk.img", "holder": "/dev/loop3",
                               "layer": null, "mountedAt": ["/mnt/img"],
                               "release": ["umount /mnt/img", "losetup -d /dev/loop3"]},
                              {"kind": "swap", "path": "/d/swap", "holder": null, "layer": null,
                               "mountedAt": [], "release": ["swapoff /d/swap"]}])"));
}

} // namespace
