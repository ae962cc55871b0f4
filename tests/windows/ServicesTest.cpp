// The services a holder runs: named in the report from one enumeration of the
// service manager, stopped through it under --gentle, and the manager named
// before a service's process is ended.
#include "tests/TestSupport.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

using Log = std::vector<std::wstring>;

// The list keeps its own copy, and the reference points into that copy. The tests use it only
// within the same statement, to set one further field, so a later push_back can't leave them with
// a stale reference.
fake::FakeService& Service(const std::wstring& name, win::Pid pid) {
    fake::FakeService service;
    service.name = name;
    service.pid = pid;
    fake::TheWorld().services.push_back(service);
    return fake::TheWorld().services.back();
}

// Service lines stand between Exe and Locks in the order given, so a test has to list the names in
// the order in which it registered them.
std::wstring ServiceRecord(win::Pid pid, const std::vector<std::wstring>& services) {
    const std::wstring id = std::to_wstring(pid);
    std::wstring lines = L"Pid=" + id + L" Name=p" + id +
                         L".exe User=HOST\\user\n  Exe: C:\\Apps\\p" + id + L".exe\n";
    for (const std::wstring& service : services)
        lines += L"  Service: " + service + L"\n";
    return lines + L"  Locks: " + kFile + L"\n";
}

TEST_F(FakeWorldTest, EachHolderIsShownWithTheServicesItHostsFromOneEnumeration) {
    Holders(
        {{10, fake::EndOutcome::Ends}, {20, fake::EndOutcome::Ends}, {30, fake::EndOutcome::Ends}});
    // More services than the first buffer holds: the enumeration goes on
    // where it stopped, and a holder's services can come in any part.
    for (int i = 0; i < 1500; ++i)
        Service(L"Unrelated service number " + std::to_wstring(i), 500 + i);
    // The unrelated services have pids 500 to 1999, so none of them matches a holder. These two
    // come after all 1500, where an enumeration that stopped at its first part would miss them.
    Service(L"Dnscache", 10);
    Service(L"LanmanWorkstation", 10);
    Service(L"Spooler", 30).running = false; // stopped: its old pid means nothing
    Service(L"Audiosrv", 30).type = 0x1;     // a driver, not a Win32 service
    const RunResult run = RunWith({kFile, L"--list"});
    EXPECT_EQ(run.code, 0);
    // Pid 30 gets a plain record although two services carry its pid: one is not running, the
    // other has the wrong type.
    EXPECT_EQ(run.out,
              ServiceRecord(10, {L"Dnscache", L"LanmanWorkstation"}) + Record(20) + Record(30));
    EXPECT_GT(world.serviceEnumerations, 1);
    // Kept aside because the counter is set back to zero for the second run.
    const int oneScan = world.serviceEnumerations;
    // A free target asks the manager nothing.
    world.processes.clear();
    world.serviceEnumerations = 0;
    EXPECT_EQ(RunWith({kFile, L"--list"}).out, L"No locking processes found.\n");
    EXPECT_EQ(world.serviceEnumerations, 0);
    // The upper bound leaves the number of parts open but rules out a call for each service, which
    // would make more than 1500.
    EXPECT_LT(oneScan, 10);
}

TEST_F(FakeWorldTest, JsonGivesTheFirstServiceAndAllOfThem) {
    Holders({{10, fake::EndOutcome::Ends}, {20, fake::EndOutcome::Ends}});
    Service(L"Dnscache", 10);
    Service(L"LanmanWorkstation", 10);
    const RunResult run = RunWith({kFile, L"--json"});
    // The output is wide, and the iterator pair narrows it character by character, which keeps the
    // text intact only while it is plain ASCII.
    const nlohmann::json document =
        nlohmann::json::parse(std::string(run.out.begin(), run.out.end()));
    EXPECT_EQ(document["processes"][0]["service"], "Dnscache");
    EXPECT_EQ(document["processes"][0]["services"],
              nlohmann::json({"Dnscache", "LanmanWorkstation"}));
    // A holder without services still has both keys: null for the single name and an empty array
    // for the list.
    EXPECT_EQ(document["processes"][1]["service"], nullptr);
    EXPECT_EQ(document["processes"][1]["services"], nlohmann::json::array());
}

TEST_F(FakeWorldTest, WithoutTheServiceManagerHoldersAreShownWithoutServices) {
    Holders({{10, fake::EndOutcome::Ends}});
    Service(L"Dnscache", 10);
    // The service stays registered for pid 10, so its absence from the record can only come from
    // the manager that can't be opened.
    world.serviceManagerOpenable = false;
    EXPECT_EQ(RunWith({kFile, L"--list"}).out, Record(10));
}

TEST_F(FakeWorldTest, BeforeAServiceIsEndedTheManagerAndItsStopCommandAreNamed) {
    Holders({{10, fake::EndOutcome::Ends}, {20, fake::EndOutcome::Ends}});
    Service(L"Dnscache", 10);
    Service(L"LanmanWorkstation", 10);
    Service(L"Spooler", 20);
    const RunResult run = RunWith({kFile, L"--yes"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, ServiceRecord(10, {L"Dnscache", L"LanmanWorkstation"}) +
                           ServiceRecord(20, {L"Spooler"}) +
                           L"Killing: Pid=10\nKilling: Pid=20\nUnlocked.\n");
    // The wording follows the number of services: pid 10 gets the plural and one stop command for
    // each of its two, pid 20 the singular. The lines go to the error stream, so the report in
    // run.out stays as it is.
    EXPECT_EQ(run.err, L"Pid=10 hosts the services Dnscache, LanmanWorkstation: their manager "
                       L"may start it again; to stop them: sc stop Dnscache; sc stop "
                       L"LanmanWorkstation\n"
                       L"Pid=20 is the service Spooler: its manager may start it again; to stop "
                       L"it: sc stop Spooler\n");
    // Both holders are looked at again, in one look, right before the ending begins.
    EXPECT_EQ(world.log, (Log{L"scan", L"scan", L"terminate 10", L"terminate 20", L"scan"}));
}

TEST_F(FakeWorldTest, GentleStopsServicesThroughTheirManagerAndEndsOnlyThoseStillRunning) {
    Holders(
        {{10, fake::EndOutcome::Ends}, {20, fake::EndOutcome::Ends}, {30, fake::EndOutcome::Ends}});
    // One process hosts both services of pid 10. It goes 400 ms after the stop, within the wait
    // that --gentle=2 allows, so it is never terminated.
    Service(L"Dnscache", 10).processEndsAfterMs = 400;
    Service(L"LanmanWorkstation", 10);
    Service(L"Stubborn", 20); // takes the request, but its process stays
    // No stop is logged for this one: pid 30 goes straight to being ended, before the wait for the
    // others.
    Service(L"Refuses", 30).stoppable = false;
    const RunResult run = RunWith({kFile, L"--gentle=2", L"--yes"});
    EXPECT_EQ(run.code, 0);
    // Pid 20 appears twice, first as closing and then as killed, because its process outlasts the
    // wait. Pid 10 only closes and pid 30 is only killed.
    EXPECT_EQ(run.out, ServiceRecord(10, {L"Dnscache", L"LanmanWorkstation"}) +
                           ServiceRecord(20, {L"Stubborn"}) + ServiceRecord(30, {L"Refuses"}) +
                           L"Closing: Pid=10\nClosing: Pid=20\nKilling: Pid=30\n"
                           L"Killing: Pid=20\nUnlocked.\n");
    // Warnings follow the order of ending, so 30 comes before 20. Pid 10 has none, as its services
    // were stopped through the manager.
    EXPECT_EQ(run.err, L"Pid=30 is the service Refuses: its manager may start it again; to stop "
                       L"it: sc stop Refuses\n"
                       L"Pid=20 is the service Stubborn: its manager may start it again; to stop "
                       L"it: sc stop Stubborn\n");
    // The log fixes the order: both stops for pid 10 and the one for pid 20 come before any
    // ending, and a scan stands directly before each terminate. "exit 10" after "terminate 30"
    // shows that the wait begins only once the holder that can't be stopped has been ended.
    EXPECT_EQ(world.log,
              (Log{L"scan", L"stop Dnscache", L"stop LanmanWorkstation", L"stop Stubborn", L"scan",
                   L"terminate 30", L"exit 10", L"scan", L"scan", L"terminate 20", L"scan"}));
}

} // namespace
