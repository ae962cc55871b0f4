/*
 * Plays the operating system for tests: the win and sys calls answer from one in-memory World that
 * a test scripts, and they record in it what the program asked for. Handles the program obtains
 * are entries in the objects table, which lead back to scripted processes by pid and handle value.
 * Time is simulated: waits and costly calls move world.nowMs through Advance, which runs the
 * timeline's due actions on the waiting thread. One recursive mutex guards the world, and a second
 * mutex with a condition variable holds back late answers while the world is free. VirtualAlloc
 * differs in handing out real guarded memory, whose blocks outlive Reset.
 */
#include "tests/FakeOs.h"

#include "core/PathRules.h"
#include "core/Utf8.h"
#include "windows/OutOfMemory.h"

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <thread>

namespace fake {
namespace {

// File is a copy made by DuplicateHandle or a handle from OwnHandle, and its path is looked up in
// the scripted handle at each query. Opened comes from CreateFileW and carries its path itself.
enum class ObjectType { Process, File, Token, Opened, Event, ServiceManager, Service };

// Refers to a process by pid and to a scripted handle by value, not by pointer. The object can
// therefore outlive its process, and lookups through it then give null.
struct Object {
    ObjectType type = ObjectType::Process;
    win::Pid pid = 0;
    // For service objects the access counts later: EnumServicesStatusExW asks for the enumerate
    // right and ControlService for the stop right that was requested at opening.
    std::uint32_t access = 0;
    std::uint64_t handleValue = 0;
    std::wstring path;      // Opened: the final path; Service: its name
    bool signalled = false; // Event
    bool late = false;      // Opened: its open answered late
    int own = -1;           // File: the program's own handle of this index
};

World world;
// Also the source of the program's own entries in the handle snapshot, so a handle the program has
// open at that moment shows up there under world.selfPid.
std::map<win::Handle, Object> objects;
std::deque<FakeHandle> ownHandles; // the program's own, by OwnHandle
// Where the fake places every process's PEB and process parameters.
constexpr win::Address kPeb = 0x7FFDF000;
// NtQueryInformationProcess gives out kPeb. ReadProcessMemory then answers a read of the
// parameters pointer at a fixed offset from it with this address, and a read of the standard
// handles at a fixed offset from here.
constexpr win::Address kParameters = 0x200000;

// The scan asks from several threads at once: each call of the fake holds
// the world for its length, and lets it go only while it waits.
std::recursive_mutex& WorldMutex() {
    // Recursive because a locked call can enter another one on the same thread: PostMessageW calls
    // FindWindow, and a timeline action run by Advance may reach a control handler that calls
    // SetEvent.
    static std::recursive_mutex mutex;
    return mutex;
}
// Calls that wait for real unlock held by hand and lock it again afterwards. As the mutex is
// recursive, this frees the world only if the thread holds it once, so a call that waits this way
// must not be entered from another locked call.
struct Lock {
    std::unique_lock<std::recursive_mutex> held{WorldMutex()};
};
// Each thread has its last error, as on Windows.
thread_local std::uint32_t threadLastError = 0;
// GetLastError reads the calling thread's copy, while world.lastError keeps the latest one across
// threads. The caller holds the world lock, since that second copy is shared.
void SetLastError(std::uint32_t error) {
    threadLastError = error;
    world.lastError = error;
}
constexpr win::Handle kFirstHandle = 0x100;
// Raised before use, so the first object gets 0x104 and 0x100 itself is not given out.
win::Handle nextHandle = kFirstHandle;

// Late name queries wait for the test; the copies they were asked on are
// counted until closed. A late query runs on a reader the scan has left
// behind, while the test waits.
std::mutex lateLock;
std::condition_variable lateChanged;
bool lateReleased = false;
// Guarded by lateLock. DuplicateHandle, CreateFileW and AnswerLate raise it; CloseHandle lowers it
// for copies and opened files, AnswerLate for its own lookup. ReleaseLateAnswers waits for 0, so a
// late copy left open would keep the test waiting.
int lateCopiesOpen = 0;
// The pseudo handle has no entry in objects, so Find does not know it. Calls that accept the
// program itself compare with this value explicitly.
constexpr win::Handle kCurrentProcess = ~static_cast<win::Handle>(0);

// Values are not reused before the next Reset, so a handle used after its close finds nothing
// instead of a newer object. The count leaves out the handles a test planted: 5 objects with 2 own
// handles give 3. OwnHandle must therefore extend ownHandles before it calls here.
win::Handle NewObject(const Object& object) {
    const win::Handle handle = nextHandle += 4;
    objects[handle] = object;
    world.openHandles = static_cast<int>(objects.size() - ownHandles.size());
    return handle;
}

// A handle of another type gives null just like an unknown one, so callers report both as an
// invalid handle. The pointer leads into a map node: it survives the adding of other objects and
// ends when this handle is closed.
const Object* Find(win::Handle handle, ObjectType type) {
    const auto found = objects.find(handle);
    if (found == objects.end() || found->second.type != type) return nullptr;
    return &found->second;
}

// Null means the process has left the world, which WaitForSingleObject takes as its end. The
// pointer must not be kept across RemoveProcess or across a stretch where the world is unlocked;
// look the pid up again instead.
FakeProcess* FindProcess(win::Pid pid) {
    // Consecutive calls mostly ask for the same process.
    static std::size_t last = 0;
    // The remembered index may be out of date after a removal or a Reset, so both the bound and
    // the pid are checked before it is used.
    if (last < world.processes.size() && world.processes[last].pid == pid)
        return &world.processes[last];
    for (std::size_t i = 0; i < world.processes.size(); ++i) {
        if (world.processes[i].pid == pid) {
            last = i;
            return &world.processes[i];
        }
    }
    return nullptr;
}

// Handle values are 4, 8, 12, ... in the order they were added.
const FakeHandle* FindHandle(const FakeProcess& process, std::uint64_t value) {
    // Value 12 gives 12 / 4 - 1 = 2, the third handle. Below 4 the subtraction wraps round to a
    // huge index, which the conditions below turn away.
    const std::uint64_t index = value / 4 - 1;
    if (value % 4 == 0 && value > 0 && index < process.handles.size() &&
        process.handles[index].value == value)
        return &process.handles[index];
    // Finds a handle whose value does not match its position, for instance because a test has
    // changed it.
    for (const FakeHandle& handle : process.handles)
        if (handle.value == value) return &handle;
    return nullptr;
}

// Null for a closed handle, a handle of another type, the current-process pseudo handle, and a
// process that has left the world. A wait for a process's end therefore goes through Find and the
// pid, not through here.
FakeProcess* ProcessOf(win::Handle handle) {
    const Object* object = Find(handle, ObjectType::Process);
    return object ? FindProcess(object->pid) : nullptr;
}

// Follows one of two routes: an own handle by its index in ownHandles, a copy by pid and value in
// the scripted process. The own index is tested first because OwnHandle leaves handleValue at 0.
// The result is null once the source process is gone.
const FakeHandle* HandleOf(win::Handle copy) {
    const Object* object = Find(copy, ObjectType::File);
    if (!object) return nullptr;
    if (object->own >= 0) return &ownHandles[static_cast<std::size_t>(object->own)];
    FakeProcess* process = FindProcess(object->pid);
    return process ? FindHandle(*process, object->handleValue) : nullptr;
}

// A UNICODE_STRING of the text with its units after it, as the ntdll calls
// answer; STATUS_BUFFER_OVERFLOW when the buffer cannot hold it.
win::Status WriteUnicodeString(const std::wstring& text, void* buffer, std::size_t length,
                               std::size_t* returnLength) {
    // A text of 3 units needs 8 bytes behind the record, 6 for the units and 2 for the terminator.
    // The size is reported before the buffer is looked at, so a first call without a buffer learns
    // what to allocate.
    const std::size_t bytes = sizeof(win::UnicodeString) + (text.size() + 1) * 2;
    if (returnLength != nullptr) *returnLength = bytes;
    if (buffer == nullptr || length < bytes) return win::kStatusBufferOverflow;
    auto* const units = reinterpret_cast<std::uint16_t*>(static_cast<std::uint8_t*>(buffer) +
                                                         sizeof(win::UnicodeString));
    // Copied unit by unit because wchar_t is 4 bytes on Linux, while the record's text has 2-byte
    // units.
    for (std::size_t i = 0; i < text.size(); ++i)
        units[i] = static_cast<std::uint16_t>(text[i]);
    units[text.size()] = 0;
    win::UnicodeString name{};
    // Both fields count bytes, Length without the terminator and MaximumLength with it: 3 units
    // give 6 and 8. They are 16 bits wide, so a text may have at most 32766 units.
    name.Length = static_cast<std::uint16_t>(text.size() * 2);
    name.MaximumLength = static_cast<std::uint16_t>(text.size() * 2 + 2);
    // Points into the caller's own buffer, so the record is of use only while that buffer stays
    // where it is.
    name.Buffer = units;
    std::memcpy(buffer, &name, sizeof name);
    return win::kStatusSuccess;
}

// The Windows convention: with too small a buffer, the needed length with the
// terminator; otherwise the units written without it. What a too small buffer
// holds then is not promised: here, as much of the text as fits, unended.
std::uint32_t CopyOut(const std::wstring& text, wchar_t* buffer, std::uint32_t length) {
    // With the 4 units of C:\a, a length of 4 returns 5 and a length of 5 returns 4. Inside this
    // branch length is at most text.size(), which keeps the partial copy below within the text.
    if (buffer == nullptr || length < text.size() + 1) {
        if (buffer != nullptr) std::copy(text.begin(), text.begin() + length, buffer);
        return static_cast<std::uint32_t>(text.size() + 1);
    }
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = L'\0';
    return static_cast<std::uint32_t>(text.size());
}

// Puts the low byte first whatever the host's byte order, and works at unaligned positions as it
// stores single bytes.
void WriteU64(std::uint8_t* bytes, std::uint64_t value) {
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// CloseHandle asks this to decide whether to lower lateCopiesOpen. For a File the answer comes
// from the scripted handle, so its answersLate flag and its process have to stay as they were at
// the copy for the count to come out even.
bool IsLateCopy(const Object& object) {
    if (object.type == ObjectType::Opened) return object.late;
    if (object.type != ObjectType::File) return false;
    const FakeProcess* process = FindProcess(object.pid);
    const FakeHandle* handle = process ? FindHandle(*process, object.handleValue) : nullptr;
    return handle != nullptr && handle->answersLate;
}

// Returns at once after the release. The caller gives up the world lock first, or the other
// threads' calls would stand still until the test lets go.
void WaitUntilReleased() {
    std::unique_lock<std::mutex> lock(lateLock);
    lateChanged.wait(lock, [] { return lateReleased; });
}

// Answers 0 where no index is given: with world.typeIndexes off, for an unknown process or handle,
// and for tokens and service handles. The program's own handles are resolved through objects,
// those of other processes through their scripted lists.
std::uint16_t TypeIndexOf(win::Pid pid, std::uint64_t value) {
    if (!world.typeIndexes) return 0;
    if (pid == world.selfPid) {
        const auto found = objects.find(value);
        if (found == objects.end()) return 0;
        switch (found->second.type) {
        case ObjectType::Process:
            return world.processTypeIndex;
        case ObjectType::File:
        case ObjectType::Opened:
            return world.fileTypeIndex;
        case ObjectType::Token:
        case ObjectType::ServiceManager:
        case ObjectType::Service:
            return 0;
        case ObjectType::Event:
            return world.eventTypeIndex;
        }
        return 0;
    }
    const FakeProcess* process = FindProcess(pid);
    const FakeHandle* handle = process ? FindHandle(*process, value) : nullptr;
    if (!handle) return 0;
    // Pipes and character devices are File objects on Windows, so they share the index of disk
    // files and folders; an event alone differs.
    return handle->kind == Kind::Event ? world.eventTypeIndex : world.fileTypeIndex;
}

// Memory from VirtualAlloc: its own mapping, with an inaccessible page on
// each side and the bytes past the size in its last page poisoned for
// AddressSanitizer, so that a read outside the block is caught. A freed block
// stays inaccessible for a while, so that a use after its release is caught
// too.
struct PageBlock {
    std::uint8_t* base = nullptr; // the mapping, guard pages included
    std::size_t length = 0;
    std::uint8_t* user = nullptr; // what VirtualAlloc returned
    std::size_t size = 0;
};
// Reset leaves this list alone, because its entries are real mappings that remain until
// VirtualFree releases them.
std::vector<PageBlock> liveBlocks;
// The fifth release unmaps the block released first. Until then the address range stays reserved,
// so a new mapping cannot land there and hide a stale pointer.
constexpr std::size_t kFreedBlocksKept = 4;
PageBlock freedBlocks[kFreedBlocksKept]; // a ring, the oldest at nextFreed
std::size_t nextFreed = 0;

std::size_t PageSize() {
    static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

// Rounds up to whole pages: with pages of 4096 bytes, 1 and 4096 both give 4096, and 4097 gives
// 8192.
std::size_t PagesFor(std::size_t bytes) {
    return (bytes + PageSize() - 1) / PageSize() * PageSize();
}

// The scan may read through megabytes of a block that nothing wrote. Past
// its first 2 MiB (where the system's answer lies) a block may take huge
// pages, so that such a read maps the shared zero page one 2 MiB step at a
// time instead of 4 KiB.
void ZeroPagesInBulk(std::uint8_t* user, std::size_t body) {
    constexpr std::uintptr_t kHugePage = 0x200000;
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(user);
    // The first boundary at least 2 MiB past the start, rounded up, while the end is rounded down,
    // so that the advice covers whole huge pages of this block. A start of 0x1000 with a body of
    // 0x700000 gives 0x400000 to 0x600000, one huge page.
    const std::uintptr_t from = (start + kHugePage + kHugePage - 1) / kHugePage * kHugePage;
    const std::uintptr_t to = (start + body) / kHugePage * kHugePage;
    // A small block has no whole huge page left and gets no advice. The result is ignored because
    // this affects speed alone; the memory reads the same without it.
    if (from < to) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

void Unmap(const PageBlock& block) {
    munmap(block.base, block.length);
}

// Lets up to ms pass, running the timeline's actions on the way, and stops
// at the first moment done() holds. Returns done().
bool Advance(std::uint64_t ms, const std::function<bool()>& done) {
    // The end is fixed on entry. done() is tested before the clock moves, so a wait of 0 ms still
    // sees a condition that already holds.
    const std::uint64_t end = world.nowMs + ms;
    for (;;) {
        if (done && done()) return true;
        const auto next = world.timeline.begin();
        // An action due exactly at the end still runs: a process set to exit after 500 ms is gone
        // when a wait of 500 ms returns.
        if (next == world.timeline.end() || next->first > end) break;
        if (next->first > world.nowMs) world.nowMs = next->first;
        const std::function<void()> action = next->second;
        // Taken off the timeline before it runs, because an action may schedule others or let time
        // pass itself and must not meet itself again.
        world.timeline.erase(next);
        action();
    }
    world.nowMs = end;
    return done && done();
}

// The thread does not come back from here, so the caller has to let go of the world beforehand;
// otherwise other locked calls would hang with it.
[[noreturn]] void BlockForever() {
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

// The address space of a process: its scripted regions, or else an image of
// each module, mapped from the file its name (or its new name) reaches.
const std::map<win::Address, FakeRegion>& RegionsOf(const FakeProcess& process) {
    // Scripted regions take the place of the module images altogether; the two are not mixed.
    if (!process.regions.empty() || process.modules.empty()) return process.regions;
    // One map per thread, so that threads do not overwrite each other's result. The returned
    // reference holds until the same thread asks again about a process without scripted regions.
    thread_local std::map<win::Address, FakeRegion> images;
    images.clear();
    for (std::size_t i = 0; i < process.modules.size(); ++i) {
        const auto renamed = world.renamed.find(process.modules[i]);
        const std::wstring& name =
            renamed == world.renamed.end() ? process.modules[i] : renamed->second;
        FakeRegion image;
        // The same formula as in K32EnumProcessModules, so that a module handle used as an address
        // lands on its own image. Change both together.
        image.allocationBase = kModuleBase + kModuleSpan * i;
        image.type = win::kMemImage;
        image.mappedName =
            name.rfind(L"\\", 0) == 0 ? L"\\Device\\Mup" + name.substr(1) : L"\\??\\" + name;
        images[image.allocationBase] = image;
    }
    return images;
}

bool IsLateFile(const std::wstring& path) {
    return std::find(world.lateFiles.begin(), world.lateFiles.end(), path) != world.lateFiles.end();
}

// A lookup that answers late: counted as a late copy until it has answered.
void AnswerLate(Lock& lock) {
    {
        // Counted while the world is still locked, so that whoever enters it next already finds
        // this lookup pending. Here and elsewhere lateLock is taken inside the world lock and not
        // the other way round, which keeps the two from deadlocking.
        std::lock_guard<std::mutex> late(lateLock);
        ++lateCopiesOpen;
    }
    lock.held.unlock();
    WaitUntilReleased();
    // The world may have changed during the wait, so callers look their process up again. The
    // count drops only after this lock is back: when ReleaseLateAnswers returns, the test's next
    // locking call waits until this one has finished.
    lock.held.lock();
    std::lock_guard<std::mutex> late(lateLock);
    --lateCopiesOpen;
    lateChanged.notify_all();
}

} // namespace

// Hands out the world without taking its lock. The reference stays good across Reset, which
// assigns to the same object.
World& TheWorld() {
    return world;
}

// Threads waiting for a late answer must be released before this, because lateReleased goes back
// to false and their count to 0.
void Reset() {
    world = World();
    world.memoryBlocks = static_cast<int>(liveBlocks.size()); // a leak stays visible
    objects.clear();
    ownHandles.clear();
    nextHandle = kFirstHandle;
    std::lock_guard<std::mutex> lock(lateLock);
    lateReleased = false;
    lateCopiesOpen = 0;
}

// Blocks until the late copies have been closed and the late lookups have answered. The release
// lasts until Reset, so later queries of this kind answer without waiting.
void ReleaseLateAnswers() {
    std::unique_lock<std::mutex> lock(lateLock);
    lateReleased = true;
    lateChanged.notify_all();
    lateChanged.wait(lock, [] { return lateCopiesOpen == 0; });
}

FakeProcess& AddProcess(win::Pid pid, const std::wstring& imagePath) {
    FakeProcess process;
    process.pid = pid;
    process.imagePath = imagePath;
    world.processes.push_back(process);
    return world.processes.back();
}

FakeHandle& AddHandle(FakeProcess& process, const std::wstring& path, Kind kind) {
    FakeHandle handle;
    // The first handle gets 4, the second 8. FindHandle's quick lookup counts on this numbering.
    handle.value = 4 * (process.handles.size() + 1);
    handle.kind = kind;
    handle.path = path;
    process.handles.push_back(handle);
    return process.handles.back();
}

void AddFile(const std::wstring& path, bool directory) {
    world.files[path] = directory ? win::kFileAttributeDirectory : 0x80;
}

// Counts from the present simulated time. The action runs only when some call lets time pass, on
// the thread of that call and mostly with the world locked, so it may use the fake's functions but
// must not wait for another thread that needs the world.
void At(std::uint64_t afterMs, std::function<void()> action) {
    world.timeline.emplace(world.nowMs + afterMs, std::move(action));
}

// The handler is read when the key is pressed, not when the press is planned, so one installed in
// between receives it. Without a handler only the log entry remains.
void PressCtrlC(std::uint64_t afterMs) {
    At(afterMs, [] {
        world.log.push_back(L"ctrl-c");
        if (world.ctrlHandler) world.ctrlHandler(win::kCtrlCEvent);
    });
}

// Handles opened on the process stay in objects and have to be closed as usual, but queries
// through them find no process any more. A pid that is not in the world leaves the process list as
// it is.
void RemoveProcess(win::Pid pid) {
    // The services it ran end with it.
    for (FakeService& service : world.services)
        if (service.pid == pid) service.running = false;
    for (auto it = world.processes.begin(); it != world.processes.end(); ++it) {
        if (it->pid == pid) {
            world.processes.erase(it);
            return;
        }
    }
}

void ExitAfter(win::Pid pid, std::uint64_t afterMs) {
    At(afterMs, [pid] {
        // The process may have gone by another way in the meantime, such as TerminateProcess; no
        // exit is logged for it then.
        if (!FindProcess(pid)) return;
        world.log.push_back(L"exit " + std::to_wstring(pid));
        RemoveProcess(pid);
    });
}

FakeRegion& AddView(FakeProcess& process, win::Address base, const std::wstring& mappedName,
                    std::uint32_t type) {
    // A second view at the same base changes the first one and keeps its size and state. The first
    // view added to a process also ends the module images that RegionsOf would otherwise make up
    // for it.
    FakeRegion& region = process.regions[base];
    region.allocationBase = base;
    region.type = type;
    region.mappedName = mappedName;
    return region;
}

std::map<std::wstring, std::uint32_t>::const_iterator FindFile(const std::wstring& path) {
    const bool separated = !path.empty() && path.back() == world.platform.separator;
    const std::wstring bare = separated ? path.substr(0, path.size() - 1) : path;
    for (const std::wstring* name : {&path, &bare}) {
        const auto found = world.files.find(*name);
        if (found != world.files.end()) return found;
    }
    if (!world.platform.foldCase) return world.files.end();
    for (const std::wstring* name : {&path, &bare})
        for (auto found = world.files.begin(); found != world.files.end(); ++found)
            if (EqualsIgnoreCase(found->first, *name)) return found;
    return world.files.end();
}

std::optional<std::wstring> ReportedPath(const std::wstring& path) {
    const auto found = FindFile(path);
    if (found == world.files.end()) return std::nullopt;
    // Another letter case reaches the file by the name it has on disk.
    const bool spelled = found->first == path || found->first + world.platform.separator == path;
    const std::wstring& name = spelled ? path : found->first;
    const auto final = world.finalPaths.find(name);
    if (final != world.finalPaths.end()) return final->second;
    return world.platform.separator == L'\\' ? L"\\\\?\\" + name : name;
}

win::Handle OwnHandle(const FakeHandle& handle) {
    Lock lock;
    // Added before the object is made, since NewObject subtracts this list's size from its count.
    // Adding to a deque's end leaves pointers to earlier elements valid, so results of HandleOf
    // survive it.
    ownHandles.push_back(handle);
    Object object;
    object.type = ObjectType::File;
    object.pid = world.selfPid;
    object.own = static_cast<int>(ownHandles.size() - 1);
    return NewObject(object);
}

win::Handle ConsoleHandle(int console, bool input) {
    // Console 1 gives 0xC0000002 for input and 0xC0000003 for output. These values lie far above
    // the counted handles and have no entry in objects, so CloseHandle refuses them and
    // openHandles leaves them out.
    return 0xC0000000u + static_cast<win::Handle>(console) * 2 + (input ? 0 : 1);
}

void UseLinuxRules() {
    world.platform = sys::PlatformFacts{
        L'/', false, false, L"latchsweep", L"root", L"systemctl stop", false, L"", true};
    // Relative names are joined to this folder: a.txt becomes /work/a.txt in GetFullPathNameW.
    world.currentDirectory = L"/work";
}

} // namespace fake

namespace sys {

const PlatformFacts& Platform() {
    return fake::world.platform;
}

bool RunsWithFullRights() {
    return fake::world.fullRights;
}

} // namespace sys

namespace win {

using fake::world;

void* VirtualAlloc(void* address, std::size_t size, std::uint32_t allocationType,
                   std::uint32_t protect) {
    fake::Lock lock;
    // Accepts one form of request only, so a call with other flags or a fixed address shows up as
    // a failed allocation. Sizes from memoryRefusedFrom upwards fail too, which lets a test play a
    // lack of memory.
    if (address != nullptr || size == 0 || allocationType != (kMemCommit | kMemReserve) ||
        protect != kPageReadWrite || size >= world.memoryRefusedFrom)
        return nullptr;
    fake::PageBlock block;
    const std::size_t body = fake::PagesFor(size);
    // With pages of 4096 bytes, a size of 5000 gives a body of 8192 and a mapping of 16384; the
    // caller's memory starts 4096 bytes in, and the last 3192 bytes of the body are poisoned.
    block.length = body + 2 * fake::PageSize();
    void* mapping =
        mmap(nullptr, block.length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED) return nullptr;
    block.base = static_cast<std::uint8_t*>(mapping);
    block.user = block.base + fake::PageSize();
    block.size = size;
    // The mapping starts out inaccessible and only the body is opened, which leaves the page on
    // either side as a guard.
    if (mprotect(block.user, body, PROT_READ | PROT_WRITE) != 0) {
        fake::Unmap(block);
        return nullptr;
    }
    // Page protection works on whole pages and cannot stop an access between the block's end and
    // the end of its last page; the poison covers that rest.
    ASAN_POISON_MEMORY_REGION(block.user + size, body - size);
    fake::ZeroPagesInBulk(block.user, body);
    fake::liveBlocks.push_back(block);
    ++world.memoryBlocks;
    return block.user;
}

bool VirtualFree(void* address, std::size_t size, std::uint32_t freeType) {
    fake::Lock lock;
    const auto found =
        std::find_if(fake::liveBlocks.begin(), fake::liveBlocks.end(),
                     [address](const fake::PageBlock& block) { return block.user == address; });
    // As on Windows, a release takes the address that was returned and a size of 0. A second
    // release of the same block fails, because the first took it off the list.
    if (found == fake::liveBlocks.end() || size != 0 || freeType != kMemRelease) return false;
    const fake::PageBlock block = *found;
    fake::liveBlocks.erase(found);
    --world.memoryBlocks;
    // Poison belongs to the addresses, not to the mapping; left in place it could strike whatever
    // is mapped there later.
    ASAN_UNPOISON_MEMORY_REGION(block.user + block.size, fake::PagesFor(block.size) - block.size);
    mprotect(block.base, block.length, PROT_NONE);
    // The slot holds the block released longest ago, or nothing while its base is null. Its range
    // is given back only now, as the new block takes the slot.
    fake::PageBlock& oldest = fake::freedBlocks[fake::nextFreed];
    if (oldest.base != nullptr) fake::Unmap(oldest);
    oldest = block;
    fake::nextFreed = (fake::nextFreed + 1) % fake::kFreedBlocksKept;
    return true;
}

Status NtQuerySystemInformation(std::uint32_t infoClass, void* buffer, std::uint32_t length,
                                std::uint32_t* returnLength) {
    fake::Lock lock;
    world.offeredSizes.push_back(length);
    // Scripted replies go first, one per call, before the class or the buffer is looked at. They
    // write nothing into the buffer.
    if (!world.snapshotReplies.empty()) {
        const fake::SnapshotReply reply = world.snapshotReplies.front();
        world.snapshotReplies.erase(world.snapshotReplies.begin());
        *returnLength = reply.returnLength;
        return reply.status;
    }
    if (infoClass != kSystemExtendedHandleInformation) return 0xC0000003;
    // A query with length 0 only asks for the size, so it costs no time and is not logged as a
    // scan.
    if (length > 0) {
        world.log.push_back(L"scan");
        world.snapshotsAt.push_back(world.nowMs);
        world.processorMs += world.scanCostMs;
        // Time passes before the table is put together, so a process whose exit falls within the
        // scan is missing from the result.
        fake::Advance(world.scanCostMs, nullptr);
    }
    if (world.rawSnapshot) {
        const std::vector<std::uint8_t>& raw = *world.rawSnapshot;
        // The extra zeros count towards the needed length but are not written. The caller's buffer
        // has to hold them already, as a fresh block from VirtualAlloc does.
        const std::size_t needed = raw.size() + world.rawSnapshotZeros;
        *returnLength = static_cast<std::uint32_t>(needed);
        if (length < needed) return kStatusInfoLengthMismatch;
        if (!raw.empty()) std::memcpy(buffer, raw.data(), raw.size());
        return kStatusSuccess;
    }
    // A scripted order is used as it is and may name pids or handles the world does not hold;
    // these get type index 0.
    std::vector<std::pair<Pid, std::uint64_t>> entries = world.snapshotOrder;
    if (entries.empty()) {
        for (const fake::FakeProcess& process : world.processes)
            for (const fake::FakeHandle& handle : process.handles)
                entries.emplace_back(process.pid, handle.value);
        // The scanning process's own handles are in the table too.
        for (const auto& object : fake::objects)
            entries.emplace_back(world.selfPid, object.first);
    }
    // A header of 16 bytes and 40 bytes for each entry: 3 handles need 136 bytes. The length is
    // reported even when the buffer is too small, so that the caller can offer more next time.
    const std::uint64_t needed = 16 + 40 * entries.size();
    *returnLength = static_cast<std::uint32_t>(needed);
    if (length < needed) return kStatusInfoLengthMismatch;
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    std::memset(bytes, 0, needed);
    // The override lets the stated count disagree with the entries that follow.
    fake::WriteU64(bytes, world.overrideCount ? world.reportedCount : entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::uint8_t* entry = bytes + 16 + 40 * i;
        // Pid, handle value and type index are filled in at the entry offsets 8, 16 and 30. The
        // rest of the entry keeps the zeros of the memset above.
        fake::WriteU64(entry + 8, entries[i].first);
        fake::WriteU64(entry + 16, entries[i].second);
        const std::uint16_t type = fake::TypeIndexOf(entries[i].first, entries[i].second);
        entry[30] = static_cast<std::uint8_t>(type);
        entry[31] = static_cast<std::uint8_t>(type >> 8);
    }
    return kStatusSuccess;
}

Handle OpenProcess(std::uint32_t access, bool, Pid pid) {
    fake::Lock lock;
    // Counted before the outcome is known, so refused opens show up as well.
    ++world.opens[{pid, access}];
    fake::FakeProcess* process = fake::FindProcess(pid);
    fake::SetLastError(87); // ERROR_INVALID_PARAMETER: no such process
    if (!process) return 0;
    // The first case compares the whole access, the second tests a single bit. A request that
    // combines query and terminate rights therefore goes by openableForTerminate, while a plain
    // query goes by openableForModules.
    const bool allowed =
        access == (kProcessQueryInformation | kProcessVmRead) || access == kProcessQueryInformation
            ? process->openableForModules
        : (access & kProcessTerminate) != 0 ? process->openableForTerminate
                                            : process->openable;
    fake::SetLastError(kErrorAccessDenied);
    if (!allowed) return 0;
    fake::SetLastError(0);
    fake::Object object;
    object.type = fake::ObjectType::Process;
    object.pid = pid;
    object.access = access;
    return fake::NewObject(object);
}

Handle GetCurrentProcess() {
    fake::Lock lock;
    return fake::kCurrentProcess;
}
Pid GetCurrentProcessId() {
    fake::Lock lock;
    return world.selfPid;
}

bool K32EnumProcesses(Pid* pids, std::uint32_t bytes, std::uint32_t* bytesReturned) {
    fake::Lock lock;
    ++world.processLists;
    // Notes how many snapshots had been taken before this list, which shows the order of lists and
    // snapshots.
    world.processListsAfter.push_back(world.snapshotsAt.size());
    world.processorMs += world.listCostMs;
    fake::Advance(world.listCostMs, nullptr);
    std::uint32_t count = 0;
    for (const fake::FakeProcess& process : world.processes) {
        // A full array ends the list without an error. A caller can suspect a cut only when the
        // returned size equals the size it offered.
        if ((count + 1) * sizeof(Pid) > bytes) break;
        pids[count++] = process.pid;
    }
    *bytesReturned = count * static_cast<std::uint32_t>(sizeof(Pid));
    return true;
}

bool GetProcessTimes(Handle process, std::uint64_t* creationTime, std::uint64_t* exitTime,
                     std::uint64_t* kernelTime, std::uint64_t* userTime) {
    fake::Lock lock;
    // The program's own processor time is what scans and process lists have cost so far, in units
    // of 100 ns: 5 ms give 50000.
    if (process == fake::kCurrentProcess) {
        *creationTime = world.selfCreationTime;
        *exitTime = *userTime = 0;
        *kernelTime = world.processorMs * 10000;
        return true;
    }
    fake::FakeProcess* found = fake::ProcessOf(process);
    if (!found || !found->timesReadable) return false;
    *creationTime = found->creationTime;
    *exitTime = *kernelTime = *userTime = 0;
    return true;
}

bool TerminateProcess(Handle process, std::uint32_t) {
    fake::Lock lock;
    fake::FakeProcess* found = fake::ProcessOf(process);
    if (!found || found->endOutcome == fake::EndOutcome::TerminateFails) return false;
    // Kept apart because RemoveProcess erases the entry that found points to, and the pid is
    // needed after that.
    const Pid pid = found->pid;
    world.log.push_back(L"terminate " + std::to_wstring(pid));
    // The call succeeds but the process stays, so a wait for its end runs into the timeout.
    if (found->endOutcome == fake::EndOutcome::NeverEnds) return true;
    fake::RemoveProcess(pid);
    // Runs when the process has already gone, so the callback finds the world as it is after the
    // end.
    if (world.onTerminate) world.onTerminate(pid);
    return true;
}

Status NtQueryInformationProcess(Handle process, std::uint32_t infoClass, void* buffer,
                                 std::uint32_t length, std::uint32_t* returnLength) {
    fake::Lock lock;
    constexpr Status kStatusInvalidHandle = 0xC0000008;
    constexpr Status kStatusInvalidInfoClass = 0xC0000003;
    if (infoClass == kProcessBasicInformation) {
        const fake::FakeProcess* found = fake::ProcessOf(process);
        // The program itself has no process entry by its pseudo handle, so found stays null for it
        // and the parent comes from world.selfParentPid.
        if (process != fake::kCurrentProcess && !found) return kStatusInvalidHandle;
        if (length != kProcessBasicInformationSize) return kStatusInfoLengthMismatch;
        const std::uint64_t parent = found ? found->parentPid : world.selfParentPid;
        std::memset(buffer, 0, length);
        std::memcpy(static_cast<std::uint8_t*>(buffer) + kPebBaseAddressOffset, &fake::kPeb,
                    sizeof fake::kPeb);
        std::memcpy(static_cast<std::uint8_t*>(buffer) + kInheritedFromPidOffset, &parent,
                    sizeof parent);
        if (returnLength != nullptr) *returnLength = length;
        return kStatusSuccess;
    }
    if (infoClass == kProcessConsoleHostProcess && process == fake::kCurrentProcess) {
        // A console host of 0 makes the class unknown to this system, and the caller has to manage
        // without the answer.
        if (world.consoleHost == 0) return kStatusInvalidInfoClass;
        if (length != sizeof(std::uint64_t)) return kStatusInfoLengthMismatch;
        // The low bits are flags.
        const std::uint64_t value = (std::uint64_t{world.consoleHost}) | 1;
        std::memcpy(buffer, &value, sizeof value);
        return kStatusSuccess;
    }
    const fake::FakeProcess* found = fake::ProcessOf(process);
    if (!found) return kStatusInvalidHandle;
    if (infoClass != kProcessBreakOnTermination || found->critical == fake::Critical::Unreadable)
        return kStatusInvalidInfoClass;
    if (length != sizeof(std::uint32_t)) return kStatusInfoLengthMismatch;
    const std::uint32_t flag = found->critical == fake::Critical::Yes ? 1 : 0;
    std::memcpy(buffer, &flag, sizeof flag);
    if (returnLength != nullptr) *returnLength = sizeof flag;
    return kStatusSuccess;
}

// An event waits until it is signalled; a process until it has left the world.
std::uint32_t WaitForSingleObject(Handle object, std::uint32_t milliseconds) {
    fake::Lock lock;
    if (fake::Find(object, fake::ObjectType::Event)) {
        world.log.push_back(L"pause " + std::to_wstring(milliseconds));
        // The world stays locked while simulated time passes, so the signal has to come from a
        // timeline action on this thread. The event is looked up anew at each check because such
        // an action may close it.
        return fake::Advance(milliseconds,
                             [object] {
                                 const fake::Object* event =
                                     fake::Find(object, fake::ObjectType::Event);
                                 return event && event->signalled;
                             })
                   ? kWaitObject0
                   : kWaitTimeout;
    }
    const fake::Object* found = fake::Find(object, fake::ObjectType::Process);
    if (!found) return kWaitFailed;
    // The pid is kept rather than the process, which vanishes during the wait. The handle's object
    // remains, so waiting for a process that has already ended succeeds at once.
    const Pid pid = found->pid;
    return fake::Advance(milliseconds, [pid] { return fake::FindProcess(pid) == nullptr; })
               ? kWaitObject0
               : kWaitTimeout;
}

std::uint64_t GetTickCount64() {
    fake::Lock lock;
    return world.nowMs;
}

void Sleep(std::uint32_t milliseconds) {
    fake::Lock lock;
    world.log.push_back(L"pause " + std::to_wstring(milliseconds));
    fake::Advance(milliseconds, nullptr);
}

// The reset mode is ignored: a wait does not clear the signal, so a signalled event stays
// signalled.
Handle CreateEventW(bool, bool initialState) {
    fake::Lock lock;
    fake::Object object;
    object.type = fake::ObjectType::Event;
    object.signalled = initialState;
    return fake::NewObject(object);
}

bool SetEvent(Handle event) {
    fake::Lock lock;
    const auto found = fake::objects.find(event);
    if (found == fake::objects.end() || found->second.type != fake::ObjectType::Event) return false;
    found->second.signalled = true;
    return true;
}

// Window values: the process's index in the world times 256, plus the
// window's index plus one.
bool EnumWindows(EnumWindowsProc proc, void* context) {
    fake::Lock lock;
    // Collected before the first callback, so that a callback which changes the world does not
    // disturb the loops. The first window of the second process is 256 * 2 + 0 + 1 = 513.
    std::vector<Window> windows;
    for (std::size_t i = 0; i < world.processes.size(); ++i)
        for (std::size_t w = 0; w < world.processes[i].windows.size(); ++w)
            windows.push_back(256 * (i + 1) + w + 1);
    for (const Window window : windows)
        if (!proc(window, context)) break;
    return true;
}

namespace {
const fake::FakeWindow* FindWindow(Window window, fake::FakeProcess** owner = nullptr) {
    fake::Lock lock;
    // Takes the window value apart again: 513 gives process 1 and window 0. A remainder of 0 wraps
    // to a huge index and fails the bound check. A process can have at most 255 windows, and a
    // value holds only while no earlier process leaves the world.
    const std::size_t process = window / 256 - 1;
    const std::size_t index = window % 256 - 1;
    if (window < 256 || process >= world.processes.size() ||
        index >= world.processes[process].windows.size())
        return nullptr;
    if (owner) *owner = &world.processes[process];
    return &world.processes[process].windows[index];
}
} // namespace

std::uint32_t GetWindowThreadProcessId(Window window, Pid* pid) {
    fake::Lock lock;
    fake::FakeProcess* owner = nullptr;
    if (!FindWindow(window, &owner)) return 0;
    *pid = owner->pid;
    return 1;
}

bool IsWindowVisible(Window window) {
    fake::Lock lock;
    const fake::FakeWindow* found = FindWindow(window);
    return found && found->visible;
}

Window GetWindow(Window window, std::uint32_t command) {
    fake::Lock lock;
    const fake::FakeWindow* found = FindWindow(window);
    // The owner is reported as 1, which tells an owned window from a free one. Values below 256
    // name no window, so nothing can be looked up by it.
    return found && command == kGwOwner && found->owned ? 1 : 0;
}

// Builds the value by the same formula as EnumWindows, so that the two can be compared. The first
// window marked as shell wins.
Window GetShellWindow() {
    for (std::size_t i = 0; i < world.processes.size(); ++i)
        for (std::size_t w = 0; w < world.processes[i].windows.size(); ++w)
            if (world.processes[i].windows[w].shell) return 256 * (i + 1) + w + 1;
    return 0;
}

int GetClassNameW(Window window, wchar_t* className, int maxCount) {
    const fake::FakeWindow* found = FindWindow(window);
    if (!found || maxCount <= 0) return 0;
    // Cuts a long name and still ends it: a maxCount of 4 yields 3 units and the terminator, and
    // returns 3.
    const std::size_t count =
        std::min(found->className.size(), static_cast<std::size_t>(maxCount - 1));
    std::copy(found->className.begin(), found->className.begin() + count, className);
    className[count] = L'\0';
    return static_cast<int>(count);
}

bool PostMessageW(Window window, std::uint32_t message, std::uintptr_t, std::intptr_t) {
    fake::Lock lock;
    fake::FakeProcess* owner = nullptr;
    if (!FindWindow(window, &owner)) return false;
    if (message != kWmClose) return true;
    world.log.push_back(L"close " + std::to_wstring(owner->pid));
    // With 0 or more the process exits that many milliseconds later. A negative value plays a
    // program that takes the request and stays.
    if (owner->closesAfterMs >= 0) {
        fake::ExitAfter(owner->pid, static_cast<std::uint64_t>(owner->closesAfterMs));
        owner->closesAfterMs = -1; // one request is enough
    }
    return true;
}

ServiceHandle OpenSCManagerW(const wchar_t*, const wchar_t*, std::uint32_t desiredAccess) {
    fake::Lock lock;
    if (!world.serviceManagerOpenable) {
        fake::SetLastError(kErrorAccessDenied);
        return 0;
    }
    fake::Object object;
    object.type = fake::ObjectType::ServiceManager;
    object.access = desiredAccess;
    return fake::NewObject(object);
}

namespace {
fake::FakeService* FindService(const std::wstring& name) {
    for (fake::FakeService& service : world.services)
        if (service.name == name) return &service;
    return nullptr;
}
} // namespace

ServiceHandle OpenServiceW(ServiceHandle manager, const wchar_t* serviceName,
                           std::uint32_t desiredAccess) {
    fake::Lock lock;
    if (!fake::Find(manager, fake::ObjectType::ServiceManager) || !FindService(serviceName)) {
        fake::SetLastError(1060); // ERROR_SERVICE_DOES_NOT_EXIST
        return 0;
    }
    fake::Object object;
    object.type = fake::ObjectType::Service;
    object.access = desiredAccess;
    // The service is kept by name and looked up again when it is controlled.
    object.path = serviceName;
    return fake::NewObject(object);
}

bool CloseServiceHandle(ServiceHandle service) {
    // Service handles live in the same table as the others, so one left open shows up in
    // world.openHandles too.
    return CloseHandle(service);
}

// Records first, their names after them; those that do not fit are left for
// the next call, from where *resumeHandle says.
bool EnumServicesStatusExW(ServiceHandle manager, std::uint32_t infoLevel,
                           std::uint32_t serviceType, std::uint32_t serviceState, void* buffer,
                           std::uint32_t bytes, std::uint32_t* bytesNeeded,
                           std::uint32_t* servicesReturned, std::uint32_t* resumeHandle,
                           const wchar_t*) {
    fake::Lock lock;
    ++world.serviceEnumerations;
    const fake::Object* found = fake::Find(manager, fake::ObjectType::ServiceManager);
    if (!found || (found->access & kScManagerEnumerateService) == 0 ||
        infoLevel != kScEnumProcessInfo || serviceState != kServiceActive) {
        fake::SetLastError(kErrorAccessDenied);
        return false;
    }
    std::vector<const fake::FakeService*> listed;
    for (const fake::FakeService& service : world.services)
        if (service.running && (service.type & serviceType) != 0) listed.push_back(&service);
    // A position in the list as filtered by this call. It fits the next call only if the same
    // services are still running then.
    const std::size_t from = resumeHandle != nullptr ? *resumeHandle : 0;
    // The room for one record and its name written twice, as service name and as display name: a
    // name of 3 letters takes 8 units besides the record.
    const auto room = [](const fake::FakeService* service) {
        return sizeof(EnumServiceStatusProcessW) + 2 * (service->name.size() + 1) * sizeof(wchar_t);
    };
    std::size_t count = 0, used = 0;
    while (from + count < listed.size() && used + room(listed[from + count]) <= bytes)
        used += room(listed[from + count++]);
    auto* records = static_cast<EnumServiceStatusProcessW*>(buffer);
    // The names start behind the last record, which is why the loop above settles how many records
    // fit before anything is written.
    auto* names = reinterpret_cast<wchar_t*>(records + count);
    for (std::size_t i = 0; i < count; ++i) {
        const fake::FakeService& service = *listed[from + i];
        records[i] = EnumServiceStatusProcessW();
        for (wchar_t** field : {&records[i].lpServiceName, &records[i].lpDisplayName}) {
            *field = names;
            names = std::copy(service.name.begin(), service.name.end(), names);
            *names++ = L'\0';
        }
        records[i].ServiceStatusProcess.dwServiceType = service.type;
        records[i].ServiceStatusProcess.dwCurrentState = 4; // SERVICE_RUNNING
        records[i].ServiceStatusProcess.dwProcessId = service.pid;
    }
    *servicesReturned = static_cast<std::uint32_t>(count);
    // The bytes the remaining records would take, 0 when the list is complete. A call with no room
    // at all returns no record and the size of the whole rest.
    std::size_t left = 0;
    for (std::size_t i = from + count; i < listed.size(); ++i)
        left += room(listed[i]);
    *bytesNeeded = static_cast<std::uint32_t>(left);
    if (resumeHandle != nullptr)
        *resumeHandle = left > 0 ? static_cast<std::uint32_t>(from + count) : 0;
    // False with kErrorMoreData is not an empty answer: the records already written are valid, and
    // the caller goes on from *resumeHandle.
    if (left == 0) return true;
    fake::SetLastError(kErrorMoreData);
    return false;
}

bool ControlService(ServiceHandle service, std::uint32_t control, ServiceStatus* status) {
    fake::Lock lock;
    const fake::Object* found = fake::Find(service, fake::ObjectType::Service);
    fake::FakeService* named = found ? FindService(found->path) : nullptr;
    // Stopping needs a handle opened with the stop right and a service that is running and accepts
    // it. A second stop of the same service fails, because the first has cleared running.
    if (!named || (found->access & kServiceStop) == 0 || control != kServiceControlStop ||
        !named->running || !named->stoppable) {
        fake::SetLastError(1052); // ERROR_INVALID_SERVICE_CONTROL
        return false;
    }
    *status = ServiceStatus();
    status->dwCurrentState = 3; // SERVICE_STOP_PENDING
    // The service leaves the running list at once, while its process ends later or, with a
    // negative processEndsAfterMs, stays.
    named->running = false;
    world.log.push_back(L"stop " + named->name);
    if (named->processEndsAfterMs >= 0)
        fake::ExitAfter(named->pid, static_cast<std::uint64_t>(named->processEndsAfterMs));
    return true;
}

bool FreeConsole() {
    fake::Lock lock;
    if (world.console == 0) return false;
    world.console = 0;
    return true;
}

bool AttachConsole(Pid pid) {
    fake::Lock lock;
    // A process has one console at most, so the program has to call FreeConsole before it can join
    // another.
    if (world.console != 0) return false;
    const fake::FakeProcess* found = fake::FindProcess(pid);
    if (!found || found->console == 0) return false;
    world.console = found->console;
    // As Wine does: every standard handle becomes the console's.
    world.stdHandles[0] = fake::ConsoleHandle(world.console, true);
    // Output and error share one handle. A caller that wants its former streams back has to save
    // them before attaching and set them again afterwards.
    world.stdHandles[1] = world.stdHandles[2] = fake::ConsoleHandle(world.console, false);
    return true;
}

std::uint32_t GetConsoleProcessList(Pid* pids, std::uint32_t count) {
    fake::Lock lock;
    if (world.console == 0) return 0;
    std::vector<Pid> attached{world.selfPid};
    for (const fake::FakeProcess& process : world.processes)
        if (process.console == world.console) attached.push_back(process.pid);
    for (std::size_t i = 0; i < attached.size() && i < count; ++i)
        pids[i] = attached[i];
    // The full number, even when the array took fewer; a result above count tells the caller to
    // ask again with more room.
    return static_cast<std::uint32_t>(attached.size());
}

bool GenerateConsoleCtrlEvent(std::uint32_t ctrlEvent, std::uint32_t processGroupId) {
    fake::Lock lock;
    if (world.console == 0 || processGroupId != 0) return false;
    if (ctrlEvent == kCtrlCEvent && !world.consoleTakesCtrlC) return false;
    world.log.push_back((ctrlEvent == kCtrlCEvent ? L"ctrl-c " : L"break ") +
                        std::to_wstring(world.console));
    // Ctrl+C and break have the same effect here: each process on this console with
    // breakEndsAfterMs of 0 or more exits after that time, and the others ignore the event.
    for (fake::FakeProcess& process : world.processes)
        if (process.console == world.console && process.breakEndsAfterMs >= 0)
            fake::ExitAfter(process.pid, static_cast<std::uint64_t>(process.breakEndsAfterMs));
    // The event reaches the sender as well, since it shares the console. Without a handler that
    // returns true it would end the program, and brokenOff records that.
    if (!world.ctrlHandler || !world.ctrlHandler(ctrlEvent)) world.brokenOff = true;
    return true;
}

Handle GetStdHandle(std::uint32_t which) {
    fake::Lock lock;
    // The Windows constants run down from -10 for input to -11 for output and -12 for error, so
    // the difference gives the index 0, 1 or 2.
    return world.stdHandles[kStdInputHandle - which];
}

bool SetStdHandle(std::uint32_t which, Handle handle) {
    fake::Lock lock;
    world.stdHandles[kStdInputHandle - which] = handle;
    return true;
}

bool GetConsoleMode(Handle console, std::uint32_t* mode) {
    fake::Lock lock;
    *mode = 0;
    // Tells a console from other handles, and knows only the console attached now; a handle of an
    // earlier one fails.
    return world.console != 0 && (console == fake::ConsoleHandle(world.console, true) ||
                                  console == fake::ConsoleHandle(world.console, false));
}

bool SetConsoleCtrlHandler(ConsoleCtrlHandler handler, bool add) {
    fake::Lock lock;
    // Keeps a single handler: adding one replaces the last, and removing clears it whichever is
    // named.
    world.ctrlHandler = add ? handler : nullptr;
    return true;
}

bool CloseHandle(Handle object) {
    fake::Lock lock;
    const auto found = fake::objects.find(object);
    if (found == fake::objects.end()) return false;
    // Decided before the erase, because the object and the scripted handle it names are needed for
    // the answer.
    const bool late = fake::IsLateCopy(found->second);
    fake::objects.erase(found);
    world.openHandles = static_cast<int>(fake::objects.size() - fake::ownHandles.size());
    if (late) {
        std::lock_guard<std::mutex> lock(fake::lateLock);
        --fake::lateCopiesOpen;
        fake::lateChanged.notify_all();
    }
    return true;
}

bool DuplicateHandle(Handle sourceProcess, Handle sourceHandle, Handle targetProcess,
                     Handle* targetHandle, std::uint32_t, bool, std::uint32_t) {
    fake::Lock lock;
    ++world.duplicates;
    // The source must be a handle opened on a scripted process; the current-process pseudo handle
    // is not accepted here.
    const fake::Object* source = fake::Find(sourceProcess, fake::ObjectType::Process);
    if (!source || targetProcess != fake::kCurrentProcess) return false;
    const fake::FakeProcess* process = fake::FindProcess(source->pid);
    if (!process) return false;
    const fake::FakeHandle* handle = fake::FindHandle(*process, sourceHandle);
    if (!handle || !handle->copyable) return false;
    fake::Object copy;
    copy.type = fake::ObjectType::File;
    copy.pid = source->pid;
    copy.handleValue = handle->value;
    *targetHandle = fake::NewObject(copy);
    // Counted from the copy on, not from the query, so ReleaseLateAnswers waits until the reader
    // has closed it.
    if (handle->answersLate) {
        std::lock_guard<std::mutex> lock(fake::lateLock);
        ++fake::lateCopiesOpen;
    }
    return true;
}

std::uint32_t GetFileType(Handle file) {
    fake::Lock lock;
    ++world.typeQueries;
    // A file the program opened itself (a standard handle a test gives it).
    if (fake::Find(file, fake::ObjectType::Opened)) return kFileTypeDisk;
    const fake::FakeHandle* handle = fake::HandleOf(file);
    if (!handle) return kFileTypeUnknown;
    switch (handle->kind) {
    case fake::Kind::DiskFile:
    case fake::Kind::Directory:
        return kFileTypeDisk;
    case fake::Kind::Pipe:
        return kFileTypePipe;
    case fake::Kind::Char:
        return kFileTypeChar;
    case fake::Kind::Event:
        return kFileTypeUnknown;
    }
    return kFileTypeUnknown;
}

std::uint32_t GetFinalPathNameByHandleW(Handle file, wchar_t* buffer, std::uint32_t length,
                                        std::uint32_t) {
    fake::Lock lock;
    ++world.nameQueries;
    if (const fake::Object* opened = fake::Find(file, fake::ObjectType::Opened))
        return fake::CopyOut(opened->path, buffer, length);
    const fake::FakeHandle* handle = fake::HandleOf(file);
    if (!handle || !handle->nameReadable || handle->kind == fake::Kind::Event) return 0;
    // Plays a file whose path this call cannot give. NtQueryObject answers for just these handles,
    // so the caller can turn to it.
    if (!handle->objectName.empty()) {
        fake::SetLastError(kErrorMoreData);
        return 0;
    }
    // Copied out while the world is locked, because the scripted handle may be gone once it is let
    // go below. Other threads can then go on with their queries during the wait.
    const bool hangs = handle->queryHangs, late = handle->answersLate;
    const int delayMs = handle->queryDelayMs;
    lock.held.unlock();
    if (hangs) fake::BlockForever();
    if (late) fake::WaitUntilReleased();
    // A real delay, unlike the simulated time of Sleep, since it has to hold up a reader thread
    // while others run. It applies to the length query and to the buffer query alike.
    if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    lock.held.lock();
    // Looked up again because the process may have ended during the wait; the old pointer must not
    // be used.
    handle = fake::HandleOf(file);
    if (!handle) return 0;
    // A call with a buffer counts as the second one, and pathAtSecondCall lets the name change in
    // between: the first call may report the length of a short name and the second meet a longer
    // one.
    const bool second = buffer != nullptr && length > 0;
    return fake::CopyOut(second && !handle->pathAtSecondCall.empty() ? handle->pathAtSecondCall
                                                                     : handle->path,
                         buffer, length);
}

Status NtQueryObject(Handle object, std::uint32_t infoClass, void* buffer, std::uint32_t length,
                     std::uint32_t* returnLength) {
    fake::Lock lock;
    const fake::FakeHandle* handle = fake::HandleOf(object);
    if (!handle || infoClass != kObjectNameInformation || handle->objectName.empty())
        return 0xC0000008; // STATUS_INVALID_HANDLE
    std::size_t returned = 0;
    const Status status = fake::WriteUnicodeString(handle->objectName, buffer, length, &returned);
    if (returnLength != nullptr) *returnLength = static_cast<std::uint32_t>(returned);
    return status;
}

std::uint32_t GetFullPathNameW(const wchar_t* path, std::uint32_t length, wchar_t* buffer) {
    fake::Lock lock;
    std::wstring full = path;
    if (full.empty()) return 0;
    const wchar_t separator = world.platform.separator;
    if (separator == L'\\') std::replace(full.begin(), full.end(), L'/', L'\\');
    // Under Windows rules a drive letter with a colon or two leading backslashes make a path
    // absolute, under Linux rules a leading slash. The slashes are turned round first, so
    // //server/share counts as a network name too.
    const bool absolute = separator == L'\\'
                              ? (full.size() >= 2 && full[1] == L':') || full.rfind(L"\\\\", 0) == 0
                              : full[0] == L'/';
    if (!absolute) full = world.currentDirectory + separator + full;
    return fake::CopyOut(full, buffer, length);
}

std::uint32_t GetWindowsDirectoryW(wchar_t* buffer, std::uint32_t length) {
    const std::wstring& folder = world.windowsDirectory;
    if (folder.size() + 1 > length) return static_cast<std::uint32_t>(folder.size() + 1);
    std::copy(folder.begin(), folder.end(), buffer);
    buffer[folder.size()] = L'\0';
    return static_cast<std::uint32_t>(folder.size());
}

std::uint32_t GetFileAttributesW(const wchar_t* path) {
    fake::Lock lock;
    const auto found = fake::FindFile(path);
    return found == world.files.end() ? kInvalidFileAttributes : found->second;
}

Handle CreateFileW(const wchar_t* path, std::uint32_t desiredAccess, std::uint32_t shareMode,
                   std::uint32_t, std::uint32_t) {
    fake::Lock lock;
    const std::wstring name = path;
    // These names reach the console attached now, or fail with 0 when there is none. They are not
    // noted in filesOpened.
    if (name == L"CONIN$" || name == L"CONOUT$")
        return world.console != 0 ? fake::ConsoleHandle(world.console, name == L"CONIN$") : 0;
    const std::optional<std::wstring> reported = fake::ReportedPath(path);
    // Starts as 0 and is replaced on success below, so a failed open leaves a 0 in the list.
    world.filesOpened.push_back(0);
    fake::SetLastError(2); // ERROR_FILE_NOT_FOUND
    if (!reported) return 0;
    // An open for data that shares nothing fails while any process holds a
    // handle on the file.
    if (desiredAccess != 0 && shareMode == kFileShareNone)
        for (const fake::FakeProcess& process : world.processes)
            for (const fake::FakeHandle& handle : process.handles)
                if (handle.kind == fake::Kind::DiskFile &&
                    EqualsIgnoreCase(handle.path, *reported)) {
                    fake::SetLastError(kErrorSharingViolation);
                    return 0;
                }
    fake::SetLastError(0);
    fake::Object object;
    object.type = fake::ObjectType::Opened;
    object.path = *reported;
    // Compared with the path as the caller spelled it, not with the reported one.
    object.late = fake::IsLateFile(path);
    const Handle opened = fake::NewObject(object);
    // Filled in before the wait: once the world is let go, another open may have added its own
    // entry at the back.
    world.filesOpened.back() = opened;
    // The open itself blocks until the release. The count stays up after it returns and drops when
    // the handle is closed.
    if (object.late) {
        {
            std::lock_guard<std::mutex> late(fake::lateLock);
            ++fake::lateCopiesOpen;
        }
        lock.held.unlock();
        fake::WaitUntilReleased();
        lock.held.lock();
    }
    return opened;
}

// A file of imageSizes reads as a program file's headers that give that
// size; any other file as empty.
bool ReadFile(Handle file, void* buffer, std::uint32_t bytes, std::uint32_t* read) {
    fake::Lock lock;
    ++world.fileReads;
    const fake::Object* opened = fake::Find(file, fake::ObjectType::Opened);
    if (!opened) return false;
    *read = 0;
    const auto found = world.imageSizes.find(opened->path);
    if (found == world.imageSizes.end()) return true;
    // The field at 0x3C points to the signature at 0x80; 4 bytes of signature and 20 of file
    // header put the optional header at 0x98. The image size lies 56 bytes into it, at 0xD0, low
    // byte first. A handle keeps no position, so each read starts from the beginning.
    std::vector<std::uint8_t> header(0x200, 0);
    header[0] = 'M';
    header[1] = 'Z';
    header[0x3C] = 0x80;
    const std::uint8_t signature[4] = {'P', 'E', 0, 0};
    std::memcpy(header.data() + 0x80, signature, 4);
    header[0x98] = 0x0B; // the optional header's magic, 0x20B
    header[0x99] = 0x02;
    for (int i = 0; i < 4; ++i)
        header[0x98 + 56 + i] = static_cast<std::uint8_t>(found->second >> (8 * i));
    *read = std::min<std::uint32_t>(bytes, static_cast<std::uint32_t>(header.size()));
    std::memcpy(buffer, header.data(), *read);
    return true;
}

bool QueryFullProcessImageNameW(Handle process, std::uint32_t, wchar_t* buffer,
                                std::uint32_t* size) {
    fake::Lock lock;
    const fake::FakeProcess* found = fake::ProcessOf(process);
    if (!found) return false;
    ++world.imageReads[found->pid];
    if (found->lookupsAnswerLate) {
        // Kept because the process may vanish while the answer is late; it is then looked up again
        // by pid.
        const Pid pid = found->pid;
        fake::AnswerLate(lock);
        found = fake::FindProcess(pid);
        if (!found) return false;
    }
    if (found->imagePath.size() >= *size) fake::SetLastError(122); // ERROR_INSUFFICIENT_BUFFER
    // On entry *size includes room for the terminator, on return it does not: a path of 10 units
    // needs 11 and reports 10.
    if (found->imagePath.empty() || found->imagePath.size() >= *size) return false;
    std::copy(found->imagePath.begin(), found->imagePath.end(), buffer);
    buffer[found->imagePath.size()] = L'\0';
    *size = static_cast<std::uint32_t>(found->imagePath.size());
    return true;
}

bool OpenProcessToken(Handle process, std::uint32_t, Handle* token) {
    fake::Lock lock;
    const fake::FakeProcess* found = fake::ProcessOf(process);
    if (!found) return false;
    ++world.tokenOpens[found->pid];
    if (!found->tokenOpenable) return false;
    fake::Object object;
    object.type = fake::ObjectType::Token;
    object.pid = found->pid;
    *token = fake::NewObject(object);
    return true;
}

// The token-user record: a pointer to the SID, of one sub-authority that
// holds the account's id (the pid unless accountId says otherwise).
bool GetTokenInformation(Handle token, std::uint32_t infoClass, void* buffer, std::uint32_t length,
                         std::uint32_t* returnLength) {
    fake::Lock lock;
    const fake::Object* found = fake::Find(token, fake::ObjectType::Token);
    if (!found || infoClass != kTokenUser) return false;
    // A pointer, then 12 bytes of SID: 20 bytes on a 64-bit host. The size is reported even when
    // the call fails for lack of room, so a first call without a buffer can ask for it.
    constexpr std::uint32_t kSize = sizeof(void*) + 12;
    *returnLength = kSize;
    if (buffer == nullptr || length < kSize) return false;
    const fake::FakeProcess* process = fake::FindProcess(found->pid);
    const std::uint32_t id = process && process->accountId != 0 ? process->accountId : found->pid;
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    std::uint8_t* sid = bytes + sizeof(void*);
    // The record points into the caller's buffer, where the SID follows it directly.
    std::memcpy(bytes, &sid, sizeof sid);
    const std::uint8_t header[8] = {1, 1, 0, 0, 0, 0, 0, 5};
    std::memcpy(sid, header, sizeof header);
    // LookupAccountSidW reads the id back from the same offset 8, so the two have to change
    // together.
    std::memcpy(sid + 8, &id, sizeof id);
    return true;
}

bool LookupAccountSidW(const wchar_t*, const void* sid, wchar_t* name, std::uint32_t* nameLength,
                       wchar_t* domain, std::uint32_t* domainLength, std::uint32_t* sidUse) {
    fake::Lock lock;
    ++world.accountLookups;
    std::uint32_t id = 0;
    std::memcpy(&id, static_cast<const std::uint8_t*>(sid) + 8, sizeof id);
    const fake::FakeProcess* found = nullptr;
    // Processes that share an accountId resolve to the first of them, whose name and lookup
    // settings then hold for the whole account.
    for (const fake::FakeProcess& process : world.processes)
        if ((process.accountId != 0 ? process.accountId : process.pid) == id) {
            found = &process;
            break;
        }
    if (found && found->lookupsAnswerLate) {
        const Pid pid = found->pid;
        fake::AnswerLate(lock);
        found = fake::FindProcess(pid);
    }
    if (!found || !found->accountKnown) return false;
    // If either buffer is too small, both lengths are set with room for the terminator, so one
    // repeat of the call is enough.
    if (found->account.size() + 1 > *nameLength || found->domain.size() + 1 > *domainLength) {
        *nameLength = static_cast<std::uint32_t>(found->account.size() + 1);
        *domainLength = static_cast<std::uint32_t>(found->domain.size() + 1);
        return false;
    }
    *nameLength = fake::CopyOut(found->account, name, *nameLength);
    *domainLength = fake::CopyOut(found->domain, domain, *domainLength);
    *sidUse = 1;
    return true;
}

bool GetFileInformationByHandle(Handle file, ByHandleFileInformation* information) {
    fake::Lock lock;
    ++world.identityQueries;
    // An opened file is looked up by its reported path, a copied handle by its scripted one. A
    // file reached both ways needs an entry in fileIds for each spelling.
    std::wstring path;
    if (const fake::Object* opened = fake::Find(file, fake::ObjectType::Opened))
        path = opened->path;
    else if (const fake::FakeHandle* handle = fake::HandleOf(file))
        path = handle->path;
    else
        return false;
    const auto found = world.fileIds.find(path);
    if (found == world.fileIds.end()) return false;
    *information = ByHandleFileInformation();
    information->dwVolumeSerialNumber = found->second.volume;
    information->nNumberOfLinks = found->second.links;
    // The 64-bit index is split in halves: 0x100000002 gives 1 here and 2 in the low part.
    information->nFileIndexHigh = static_cast<std::uint32_t>(found->second.index >> 32);
    information->nFileIndexLow = static_cast<std::uint32_t>(found->second.index);
    return true;
}

bool K32EnumProcessModules(Handle process, Module* modules, std::uint32_t bytes,
                           std::uint32_t* bytesNeeded) {
    fake::Lock lock;
    const fake::FakeProcess* found = fake::ProcessOf(process);
    if (!found) return false;
    ++world.moduleLists[found->pid];
    const std::size_t count = found->modules.size();
    *bytesNeeded = static_cast<std::uint32_t>(count * sizeof(Module));
    // Writes as many as fit, while *bytesNeeded names the size of the full list; a caller sees
    // from the larger number that some are left out.
    for (std::size_t i = 0; i < count && (i + 1) * sizeof(Module) <= bytes; ++i)
        modules[i] = fake::kModuleBase + fake::kModuleSpan * i;
    return true;
}

std::size_t VirtualQueryEx(Handle process, Address address, MemoryBasicInformation* buffer,
                           std::size_t length) {
    fake::Lock lock;
    // The top of a 64-bit address space that programs see.
    constexpr Address kTop = 0x7FFFFFFF0000;
    const fake::FakeProcess* found = fake::ProcessOf(process);
    if (!found || length < sizeof *buffer) return 0;
    ++world.regionQueries[found->pid];
    if (address >= kTop || !found->regionsReadable) return 0;
    *buffer = MemoryBasicInformation();
    const std::map<Address, fake::FakeRegion>& regions = fake::RegionsOf(*found);
    // The first region that starts after the address, so the one before it is the only candidate
    // to contain it.
    const auto next = regions.upper_bound(address);
    if (next != regions.begin()) {
        const auto& region = *std::prev(next);
        // The second condition lets a region of size 0 be found at its own base.
        if (address - region.first < region.second.size || address == region.first) {
            buffer->BaseAddress = region.first;
            buffer->AllocationBase = region.second.allocationBase;
            buffer->RegionSize = region.second.size;
            buffer->State = region.second.state;
            buffer->Type = region.second.type;
            return sizeof *buffer;
        }
    }
    // Between regions the gap up to the next one is reported as free, so a walk that adds
    // RegionSize moves on. With a region of 0x1000 bytes at 0x10000 and the next at 0x20000,
    // address 0x12000 gives a free range of 0xE000. At kTop the call returns 0 and the walk ends.
    buffer->BaseAddress = address;
    buffer->RegionSize = (next == regions.end() ? kTop : next->first) - address;
    buffer->State = kMemFree;
    return sizeof *buffer;
}

Status NtQueryVirtualMemory(Handle process, Address address, std::uint32_t infoClass, void* buffer,
                            std::size_t length, std::size_t* returnLength) {
    fake::Lock lock;
    const fake::FakeProcess* found = fake::ProcessOf(process);
    if (!found || infoClass != kMemoryMappedFilenameInformation) return 0xC0000008;
    ++world.mappedNameReads[found->pid];
    const std::map<Address, fake::FakeRegion>& regions = fake::RegionsOf(*found);
    const auto next = regions.upper_bound(address);
    if (next == regions.begin()) return 0xC0000141; // STATUS_INVALID_ADDRESS
    const auto& region = *std::prev(next);
    // A region of size 0 counts as one byte, so its base address still finds the name, in line
    // with VirtualQueryEx.
    if (address - region.first >= std::max<std::uint64_t>(region.second.size, 1) ||
        region.second.mappedName.empty())
        return 0xC0000141;
    return fake::WriteUnicodeString(region.second.mappedName, buffer, length, returnLength);
}

std::uint32_t QueryDosDeviceW(const wchar_t* deviceName, wchar_t* targetPath, std::uint32_t max) {
    fake::Lock lock;
    ++world.dosDeviceQueries;
    const auto found = world.dosDevices.find(deviceName);
    if (found == world.dosDevices.end() || found->second.size() + 2 > max) return 0;
    std::copy(found->second.begin(), found->second.end(), targetPath);
    // The answer is a list of strings, so a second terminator ends the list, and the returned
    // count includes both: a target of 3 units returns 5.
    targetPath[found->second.size()] = L'\0';
    targetPath[found->second.size() + 1] = L'\0';
    return static_cast<std::uint32_t>(found->second.size() + 2);
}

std::uint32_t GetLastError() {
    return fake::threadLastError;
}

bool ReadProcessMemory(Handle process, Address address, void* buffer, std::size_t size,
                       std::size_t* read) {
    fake::Lock lock;
    const fake::FakeProcess* found = fake::ProcessOf(process);
    if (read != nullptr) *read = 0;
    if (!found || !found->parametersReadable) return false;
    // Only these two reads are answered, each at its exact address and size: first the pointer to
    // the parameters, then the standard handles found through it.
    if (address == fake::kPeb + kPebProcessParametersOffset && size == sizeof(Address)) {
        std::memcpy(buffer, &fake::kParameters, size);
    } else if (address == fake::kParameters + kParametersStandardInputOffset &&
               size == sizeof found->stdHandles) {
        std::memcpy(buffer, found->stdHandles, size);
    } else {
        return false;
    }
    if (read != nullptr) *read = size;
    return true;
}

bool GetNamedPipeInfo(Handle pipe, std::uint32_t* flags) {
    fake::Lock lock;
    const fake::FakeHandle* handle = fake::HandleOf(pipe);
    if (!handle || handle->kind != fake::Kind::Pipe) return false;
    *flags = handle->serverEnd ? kPipeServerEnd : 0;
    return true;
}

bool GetNamedPipeServerProcessId(Handle pipe, Pid* pid) {
    fake::Lock lock;
    const fake::FakeHandle* handle = fake::HandleOf(pipe);
    if (!handle || handle->kind != fake::Kind::Pipe) return false;
    *pid = handle->pipeServer;
    return true;
}

bool GetFileInformationByHandleEx(Handle file, std::uint32_t infoClass, void* buffer,
                                  std::uint32_t size) {
    fake::Lock lock;
    const fake::FakeHandle* handle = fake::HandleOf(file);
    if (!handle || handle->kind != fake::Kind::Pipe || infoClass != kFileNameInfo) return false;
    // The name in UTF-16 units, as Windows writes it.
    const std::uint32_t bytes = static_cast<std::uint32_t>(handle->pipeName.size() * 2);
    // A 4-byte length comes before the name, and no terminator after it: a name of 5 units takes
    // 14 bytes.
    if (size < 4 + bytes) return false;
    std::memcpy(buffer, &bytes, sizeof bytes);
    for (std::size_t i = 0; i < handle->pipeName.size(); ++i) {
        const auto unit = static_cast<std::uint16_t>(handle->pipeName[i]);
        std::memcpy(static_cast<std::uint8_t*>(buffer) + 4 + 2 * i, &unit, sizeof unit);
    }
    return true;
}

} // namespace win

namespace sys {

using fake::world;

void WriteStdout(std::wstring_view text) {
    // Held back until FlushStdout, so text the program does not flush stays out of world.out.
    world.outPending.append(text);
}
void WriteStderr(std::wstring_view text) {
    world.errPending.append(text);
}
// The fake's own bytes are UTF-8, as Windows' are.
std::wstring WideFromNative(std::string_view text) {
    return Utf16FromUtf8(text);
}
void WriteStdoutNative(std::string_view text) {
    world.outPending.append(WideFromNative(text));
}
void WriteStderrNative(std::string_view text) {
    world.errPending.append(WideFromNative(text));
}
void FlushStdout() {
    // outRoom is what the reader still takes. With room for 10 units and 15 pending, 10 go out,
    // the rest is dropped and the failure is noted; the room is then 0 and later text is lost as
    // well. The first failure text is kept.
    if (world.outPending.size() > world.outRoom) {
        world.outPending.resize(world.outRoom);
        if (world.outputFailure.empty()) world.outputFailure = L"standard output: Broken pipe";
    }
    world.outRoom -= world.outPending.size();
    world.out += world.outPending;
    world.outPending.clear();
}
void FlushStderr() {
    world.err += world.errPending;
    world.errPending.clear();
}

void FlushHeldOutput() {
    FlushStdout();
    FlushStderr();
}

std::wstring OutputFailure() {
    return world.outputFailure;
}

bool InputIsTerminal() {
    return world.inputIsTerminal;
}

bool OutputIsTerminal() {
    return world.outputIsTerminal;
}

bool ReadStdinLine(std::wstring& line) {
    if (world.inputFails || world.inputPos >= world.input.size()) return false;
    const std::size_t end = world.input.find(L'\n', world.inputPos);
    // A last line without a newline still counts: for the input a, newline, b the calls give a,
    // then b, then false.
    line = world.input.substr(world.inputPos, end == std::wstring::npos ? std::wstring::npos
                                                                        : end - world.inputPos);
    // A line that is too long is refused, and only the allowed length of it is passed over, so the
    // next call starts in the middle of that line.
    if (line.size() > kLongestInputLine) {
        world.inputPos += kLongestInputLine;
        return false;
    }
    world.inputPos = end == std::wstring::npos ? world.input.size() : end + 1;
    return true;
}

} // namespace sys

// As the Windows ending reaches a Linux parent under Wine: the low byte of
// STATUS_NO_MEMORY.
[[noreturn]] void winsys::EndForLackOfMemory(std::wstring_view why) {
    std::string line;
    // Units beyond ASCII become question marks, which keeps the message printable without any
    // conversion.
    for (const wchar_t unit : why)
        line.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    // Ends at once without running destructors or exit handlers, which is why the message is
    // flushed first. The low byte of 0xC0000017 is 0x17, so the parent sees exit code 23.
    std::_Exit(static_cast<int>(win::kStatusNoMemory & 0xFF));
}
