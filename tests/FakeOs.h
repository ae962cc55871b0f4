// A scripted world that stands in for the operating system in the unit tests.
// Tests describe processes, their handles and the snapshot's answers; the fake
// answers the win:: calls from it and counts what the program asked.
#pragma once

#include "core/System.h"
#include "windows/WinApi.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fake {

// What a handle is: the first four are File objects (disk files and folders,
// pipes, character devices), an event is not.
enum class Kind { DiskFile, Directory, Pipe, Char, Event };
enum class EndOutcome { Ends, TerminateFails, NeverEnds };
// Whether the system marks a process critical, or will not tell.
enum class Critical { No, Yes, Unreadable };

struct FakeHandle {
    std::uint64_t value = 0;
    Kind kind = Kind::DiskFile;
    std::wstring path; // as the system reports it, e.g. \\?\C:\Data\a.txt
    bool copyable = true;
    bool nameReadable = true;
    bool queryHangs = false; // its name query never returns
    // Its name query answers only once the test lets it (ReleaseLateAnswers).
    bool answersLate = false;
    int queryDelayMs = 0; // its name query takes this long
    // When not empty, the name behind the handle by the time the buffer is
    // offered: the length query still measures `path`.
    std::wstring pathAtSecondCall;
    // When not empty, the handle's object name (\??\C:\...): its final path
    // is then too long for GetFinalPathNameByHandleW, as on Wine past
    // MAX_PATH units, and is read from this name.
    std::wstring objectName;
    // A pipe: its name (may be empty), the process that made it, and whether
    // this is its server (read) end.
    std::wstring pipeName{};
    win::Pid pipeServer = 0;
    bool serverEnd = false;
};

// One file on one volume, however many names reach it.
struct FileId {
    std::uint32_t volume = 0;
    std::uint64_t index = 0;
    std::uint32_t links = 1;
};

// One region of an address space; the addresses between regions are free.
struct FakeRegion {
    win::Address allocationBase = 0;
    std::uint64_t size = 0x1000; // 0: a region that does not lead on
    std::uint32_t state = win::kMemCommit;
    std::uint32_t type = win::kMemMapped;
    std::wstring mappedName; // in the device form; empty: no file behind it
};

// A top-level window of a process.
struct FakeWindow {
    bool visible = true;
    bool owned = false;       // a dialog or tool window of another window
    std::wstring className{}; // as GetClassNameW gives it
    bool shell = false;       // the desktop's window, as GetShellWindow gives it
};

struct FakeProcess {
    win::Pid pid = 0;
    bool openable = true;             // for the scan's rights
    bool openableForModules = true;   // for its address space (and its memory)
    bool openableForTerminate = true; // for ending it
    std::wstring imagePath;           // empty: the image path cannot be read
    bool tokenOpenable = true;
    bool accountKnown = true;
    std::wstring domain = L"HOST";
    std::wstring account = L"user";
    // The images it has loaded, by the names they were loaded by. Unless
    // regions are scripted, each is an image of its own in the address
    // space, mapped from the file of that name (or the name it was renamed
    // to since, World::renamed).
    std::vector<std::wstring> modules;
    bool regionsReadable = true; // VirtualQueryEx answers
    // Its image path and account lookups answer only once the test lets
    // them (ReleaseLateAnswers).
    bool lookupsAnswerLate = false;
    std::uint32_t accountId = 0; // the SID it runs as; 0: one of its own
    EndOutcome endOutcome = EndOutcome::Ends;
    std::uint64_t creationTime = 1;
    bool timesReadable = true; // GetProcessTimes answers
    win::Pid parentPid = 0;    // the process it inherited from
    Critical critical = Critical::No;
    std::vector<FakeHandle> handles;
    std::map<win::Address, FakeRegion> regions; // by base address
    std::vector<FakeWindow> windows;
    // How long after WM_CLOSE reaches one of its windows it saves and ends
    // by itself; -1: it stays.
    std::int64_t closesAfterMs = -1;
    // The console it is attached to (0: none), and how long after Ctrl+C or
    // Ctrl+Break arrives there it ends by itself (-1: it stays).
    int console = 0;
    std::int64_t breakEndsAfterMs = -1;
    // Its standard input, output and error, as values of its handles (0:
    // none), and whether its memory gives them.
    std::uint64_t stdHandles[3] = {0, 0, 0};
    bool parametersReadable = true;
};

// A service the service manager runs in one of the processes.
struct FakeService {
    std::wstring name;
    win::Pid pid = 0;
    bool running = true;       // active; else stopped
    std::uint32_t type = 0x10; // SERVICE_WIN32_OWN_PROCESS
    bool stoppable = true;     // it takes a stop request
    // How long after its stop request its process ends by itself; -1: it stays.
    std::int64_t processEndsAfterMs = -1;
};

// One scripted answer of the snapshot call before the real one.
struct SnapshotReply {
    win::Status status = win::kStatusInfoLengthMismatch;
    std::uint32_t returnLength = 0;
};

struct World {
    sys::PlatformFacts platform{
        L'\\',           true, true, L"Latchsweep.exe", L"administrator", L"sc stop", true,
        L"explorer.exe", false};
    bool fullRights = false; // the caller runs elevated
    win::Pid selfPid = 4000;
    win::Pid selfParentPid = 0;           // the process that started the program
    std::uint64_t selfCreationTime = 100; // later than every process's by default
    std::wstring currentDirectory = L"C:\\Work";
    std::wstring windowsDirectory = L"C:\\Windows"; // as GetWindowsDirectoryW gives it
    // Whether standard input and standard output are a console (a terminal).
    bool inputIsTerminal = false;
    bool outputIsTerminal = false;
    std::deque<FakeProcess> processes; // references stay valid as it grows
    std::vector<FakeService> services;
    // The console the program is attached to (0: none), and its standard
    // handles (console handles are made by ConsoleHandle). A Ctrl+Break that
    // reaches the program with no handler taking it would end it: brokenOff.
    // consoleTakesCtrlC false: sending Ctrl+C fails, and only Ctrl+Break goes.
    int console = 0;
    bool consoleTakesCtrlC = true;
    win::Handle stdHandles[3] = {0, 0, 0}; // input, output, error
    // The host of the program's console as the system names it (0: the
    // system does not say, as on Wine).
    win::Pid consoleHost = 0;
    bool brokenOff = false;
    bool serviceManagerOpenable = true;
    int serviceEnumerations = 0; // EnumServicesStatusExW calls
    // Snapshot entries as (pid, handle value); empty means every handle of
    // every process in order.
    std::vector<std::pair<win::Pid, std::uint64_t>> snapshotOrder;
    std::vector<SnapshotReply> snapshotReplies;
    bool overrideCount = false;
    std::uint64_t reportedCount = 0;
    // When set, the snapshot call answers (after the scripted replies) with
    // these bytes as they stand, instead of entries made from the processes:
    // copied into the buffer when they fit, the rest of the buffer untouched;
    // otherwise the length mismatch, with their length as the needed one.
    std::optional<std::vector<std::uint8_t>> rawSnapshot;
    // The object type indexes the snapshot gives File objects and the other
    // kinds; with typeIndexes false every entry's index reads 0.
    bool typeIndexes = true;
    std::uint16_t fileTypeIndex = 37;
    std::uint16_t eventTypeIndex = 16;
    std::uint16_t processTypeIndex = 7;
    // VirtualAlloc refuses requests of this many bytes or more.
    std::size_t memoryRefusedFrom = SIZE_MAX;
    // Zero bytes that follow rawSnapshot: the call asks room for them too,
    // and leaves them as they are in the buffer it is given.
    std::size_t rawSnapshotZeros = 0;
    // Paths that exist, with their attributes.
    std::map<std::wstring, std::uint32_t> files;
    // Where CreateFileW on an existing path reports it to be (final path).
    std::map<std::wstring, std::wstring> finalPaths;
    // The file each path as the system reports it (\\?\C:\Data\a.txt)
    // refers to; a path not listed has no identity to read.
    std::map<std::wstring, FileId> fileIds;
    // Files renamed while mapped: the name a module was loaded by, and the
    // name its mapping gives now.
    std::map<std::wstring, std::wstring> renamed;
    // Paths whose open answers only once the test lets it (ReleaseLateAnswers).
    std::vector<std::wstring> lateFiles;
    // Program files and libraries (by the path as the system reports it)
    // with the size of their image, which their header tells.
    std::map<std::wstring, std::uint32_t> imageSizes;
    // What each MS-DOS device name ("C:") stands for.
    std::map<std::wstring, std::wstring> dosDevices;
    // Called when a process is terminated, after it is removed from the world.
    std::function<void(win::Pid)> onTerminate;

    // Time. The clock moves only when the program waits, sleeps or scans
    // (each snapshot costs scanCostMs of the clock and of processor time);
    // on the way it runs what the timeline holds for each moment passed.
    std::uint64_t nowMs = 1000000;
    std::uint64_t processorMs = 0;
    std::uint64_t scanCostMs = 0;
    std::uint64_t listCostMs = 0; // each process list costs this much more
    std::multimap<std::uint64_t, std::function<void()>> timeline;
    win::ConsoleCtrlHandler ctrlHandler = nullptr;
    // What happened, in order: "scan", "pause MS" (a wait on an event or a
    // sleep, with its length), "ctrl-c", "close PID" (WM_CLOSE posted to a
    // window of it), "exit PID" (a process ended by itself), "terminate PID",
    // "stop NAME" (a stop request the service manager took), "ctrl-c N",
    // "break N" (Ctrl+C, Ctrl+Break sent to console N).
    std::vector<std::wstring> log;

    std::wstring input; // standard input
    bool inputFails = false;
    std::size_t inputPos = 0;
    std::wstring out, err; // what was written and flushed
    // Standard output takes this many units more and then fails as a pipe
    // whose reader has gone; what it could not take is lost.
    std::size_t outRoom = SIZE_MAX;
    std::wstring outputFailure; // set once a write failed
    std::wstring outPending, errPending;

    // What the program asked.
    std::vector<std::uint32_t> offeredSizes;
    std::map<std::pair<win::Pid, std::uint32_t>, int> opens; // (pid, access) -> count
    std::map<win::Pid, int> imageReads;
    std::map<win::Pid, int> tokenOpens;
    int processLists = 0; // K32EnumProcesses calls: one in each full scan
    // When each snapshot was taken (nowMs), and for each process list how
    // many snapshots had been taken by then.
    std::vector<std::uint64_t> snapshotsAt;
    std::vector<std::size_t> processListsAfter;
    int nameQueries = 0;
    int typeQueries = 0;
    int duplicates = 0; // DuplicateHandle calls
    int openHandles = 0;
    std::vector<win::Handle> filesOpened;    // what each CreateFileW returned (0: failed)
    int memoryBlocks = 0;                    // from VirtualAlloc, not yet freed
    int identityQueries = 0;                 // GetFileInformationByHandle
    int dosDeviceQueries = 0;                // QueryDosDeviceW
    std::map<win::Pid, int> regionQueries;   // VirtualQueryEx
    std::map<win::Pid, int> mappedNameReads; // NtQueryVirtualMemory
    std::map<win::Pid, int> moduleLists;     // K32EnumProcessModules
    int accountLookups = 0;                  // LookupAccountSidW
    int fileReads = 0;                       // ReadFile
    std::uint32_t lastError = 0;
};

World& TheWorld();
void Reset();
FakeProcess& AddProcess(win::Pid pid, const std::wstring& imagePath);
FakeHandle& AddHandle(FakeProcess& process, const std::wstring& path, Kind kind = Kind::DiskFile);
void AddFile(const std::wstring& path, bool directory = false);
// The world's entry for a path: as spelled, or without its last separator,
// and where paths fold case in any letter case of A-Z.
std::map<std::wstring, std::uint32_t>::const_iterator FindFile(const std::wstring& path);
// Where CreateFileW on the path reports the file to be (its final path), or
// nothing when there is no such file.
std::optional<std::wstring> ReportedPath(const std::wstring& path);
// A view of a file or an image in one region, its name in the device form.
FakeRegion& AddView(FakeProcess& process, win::Address base, const std::wstring& mappedName,
                    std::uint32_t type = win::kMemMapped);
void UseLinuxRules();
// A handle on console n, of its input or of its output; GetConsoleMode takes
// it while the program is attached to that console. Not an object: never closed.
win::Handle ConsoleHandle(int console, bool input);
// A handle of the program's own (a pipe for its standard streams, say).
win::Handle OwnHandle(const FakeHandle& handle);
// Lets every late name query answer, then waits until each copy of a handle
// that answers late has been closed again.
void ReleaseLateAnswers();
// Where the fake places the image of a process's module i.
constexpr win::Address kModuleBase = 0x7FF800000000;
constexpr win::Address kModuleSpan = 0x100000;
// Runs action when the clock reaches nowMs + afterMs.
void At(std::uint64_t afterMs, std::function<void()> action);
// The user presses Ctrl+C afterMs from now.
void PressCtrlC(std::uint64_t afterMs);
// The process pid ends by itself afterMs from now.
void ExitAfter(win::Pid pid, std::uint64_t afterMs);
// Removes the process from the world, as when it ends.
void RemoveProcess(win::Pid pid);

} // namespace fake
