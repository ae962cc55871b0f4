// The Windows calls of WinApi.h, each handed to the Windows API function of
// the same name, in the header's order. What they do beyond converting types
// is elsewhere: the functions found at run time in LateBound.cpp, the long
// form of paths in LongPaths.h, names read through ntdll in NtNames.cpp.
#include "windows/WinApi.h"

#include "windows/LateBound.h"
#include "windows/LongPaths.h"

#include <windows.h>

#include <psapi.h>
#include <winternl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace win {

namespace {

// The conversions here change the type and keep the value: nothing is checked, and ownership stays
// where it was.
HANDLE ToNative(Handle handle) {
    return reinterpret_cast<HANDLE>(handle);
}
// INVALID_HANDLE_VALUE is not turned into 0 here, because the pseudo handle of GetCurrentProcess
// has that same value. The functions that report failure with it, GetStdHandle and CreateFileW,
// make the change themselves.
Handle FromNative(HANDLE handle) {
    return reinterpret_cast<Handle>(handle);
}
HWND ToWindow(Window window) {
    return reinterpret_cast<HWND>(window);
}
SC_HANDLE ToService(ServiceHandle handle) {
    return reinterpret_cast<SC_HANDLE>(handle);
}

// The answer when ntdll gives no such function. It differs from success and from a length
// mismatch, so TakeHandleSnapshot gives up instead of trying again.
constexpr Status kStatusNotImplemented = 0xC0000002;

// The portable handler behind the one the system calls.
std::atomic<ConsoleCtrlHandler> ctrlHandler{nullptr};

// Registered with the system in place of the portable handler, whose signature differs. The system
// calls it on another thread, so the pointer is loaded once: the value tested is the value called,
// even if the handler is removed in between. FALSE passes the event on to the next handler, by
// default the one that ends the process.
BOOL WINAPI CallCtrlHandler(DWORD ctrlType) {
    const ConsoleCtrlHandler handler = ctrlHandler.load();
    return handler != nullptr && handler(ctrlType) ? TRUE : FALSE;
}

// Carries the callback and its context through the single parameter that the system hands on. It
// lives on the stack of EnumWindows, which is enough because the enumeration finishes before that
// function returns.
struct WindowsVisit {
    EnumWindowsProc proc;
    void* context;
};

// A false from the visitor ends the enumeration at this window.
BOOL CALLBACK VisitWindow(HWND window, LPARAM parameter) {
    const WindowsVisit& visit = *reinterpret_cast<const WindowsVisit*>(parameter);
    return visit.proc(reinterpret_cast<Window>(window), visit.context) ? TRUE : FALSE;
}

} // namespace

Status NtQuerySystemInformation(std::uint32_t infoClass, void* buffer, std::uint32_t length,
                                std::uint32_t* returnLength) {
    using Function = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
    // Looked up on the first call and kept, a null result included, so later calls do not search
    // again. The other functions found at run time do the same.
    static const Function query = NtdllFunction<Function>("NtQuerySystemInformation");
    if (query == nullptr) return kStatusNotImplemented;
    ULONG returned = 0;
    const LONG status = query(infoClass, buffer, length, &returned);
    // Handed back on failure too: after a length mismatch TakeHandleSnapshot sizes its next buffer
    // from it.
    if (returnLength != nullptr) *returnLength = returned;
    return static_cast<Status>(status);
}

void* VirtualAlloc(void* address, std::size_t size, std::uint32_t allocationType,
                   std::uint32_t protect) {
    // Committed pages come zeroed from the system. Null means failure and is passed on as it is.
    return ::VirtualAlloc(address, size, allocationType, protect);
}

bool VirtualFree(void* address, std::size_t size, std::uint32_t freeType) {
    return ::VirtualFree(address, size, freeType) != 0;
}

// The system reports failure with a null handle, which becomes 0 here. An opened handle is the
// caller's to close.
Handle OpenProcess(std::uint32_t access, bool inheritHandle, Pid pid) {
    return FromNative(::OpenProcess(access, inheritHandle ? TRUE : FALSE, pid));
}

// A pseudo handle that means the calling process wherever it is used. It needs no closing.
Handle GetCurrentProcess() {
    return FromNative(::GetCurrentProcess());
}

Pid GetCurrentProcessId() {
    return ::GetCurrentProcessId();
}

// The ids go through a vector of the system's own type, so the caller's array need not be cast.
// Its size is rounded down to whole ids: 10 bytes make room for 2, and 8 bytes are offered. A list
// that is cut short still counts as success, so a caller that gets its array back full should
// offer a larger one.
bool K32EnumProcesses(Pid* pids, std::uint32_t bytes, std::uint32_t* bytesReturned) {
    std::vector<DWORD> ids(bytes / sizeof(DWORD));
    DWORD returned = 0;
    const bool ok = ::K32EnumProcesses(ids.data(), static_cast<DWORD>(ids.size() * sizeof(DWORD)),
                                       &returned) != 0;
    if (ok) {
        const std::size_t count = returned / sizeof(DWORD);
        // Bounded by the ids received and by the room offered, so the caller's array is not
        // overrun.
        for (std::size_t i = 0; i < count && i < ids.size(); ++i)
            pids[i] = ids[i];
    }
    if (bytesReturned != nullptr) *bytesReturned = returned;
    return ok;
}

// Times are counts of 100 ns units. A null target is skipped, and on failure no target is written.
bool GetProcessTimes(Handle process, std::uint64_t* creationTime, std::uint64_t* exitTime,
                     std::uint64_t* kernelTime, std::uint64_t* userTime) {
    FILETIME times[4] = {};
    if (!::GetProcessTimes(ToNative(process), &times[0], &times[1], &times[2], &times[3]))
        return false;
    std::uint64_t* const targets[4] = {creationTime, exitTime, kernelTime, userTime};
    // The two halves are joined into one number: high 1 and low 5 give 4294967301. The widening
    // must come before the shift, since shifting a 32-bit value by 32 is undefined.
    for (int i = 0; i < 4; ++i)
        if (targets[i] != nullptr)
            *targets[i] = (static_cast<std::uint64_t>(times[i].dwHighDateTime) << 32) |
                          times[i].dwLowDateTime;
    return true;
}

// Success means that the ending has begun, not that the process is gone. EndProcess therefore
// waits on the handle afterwards.
bool TerminateProcess(Handle process, std::uint32_t exitCode) {
    return ::TerminateProcess(ToNative(process), exitCode) != 0;
}

Status NtQueryInformationProcess(Handle process, std::uint32_t infoClass, void* buffer,
                                 std::uint32_t length, std::uint32_t* returnLength) {
    using Function = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
    static const Function query = NtdllFunction<Function>("NtQueryInformationProcess");
    if (query == nullptr) return kStatusNotImplemented;
    ULONG returned = 0;
    const LONG status = query(ToNative(process), infoClass, buffer, length, &returned);
    // Written whatever the status is, so the caller must look at the status before it relies on
    // the buffer.
    if (returnLength != nullptr) *returnLength = returned;
    return static_cast<Status>(status);
}

// The result is the system's wait code, not a yes or no: a timeout and a failure are both
// non-zero, and kWaitObject0 means signalled.
std::uint32_t WaitForSingleObject(Handle object, std::uint32_t milliseconds) {
    return ::WaitForSingleObject(ToNative(object), milliseconds);
}

bool CloseHandle(Handle object) {
    return ::CloseHandle(ToNative(object)) != 0;
}

// The value belongs to the calling thread and may be overwritten by its next Windows call, so it
// must be read straight after the call that failed.
std::uint32_t GetLastError() {
    return ::GetLastError();
}

std::uint64_t GetTickCount64() {
    return ::GetTickCount64();
}

void Sleep(std::uint32_t milliseconds) {
    ::Sleep(milliseconds);
}

// The event has no name and is not inherited. With manual reset it stays signalled once set, so
// each later wait on it returns at once.
Handle CreateEventW(bool manualReset, bool initialState) {
    return FromNative(
        ::CreateEventW(nullptr, manualReset ? TRUE : FALSE, initialState ? TRUE : FALSE, nullptr));
}

bool SetEvent(Handle event) {
    return ::SetEvent(ToNative(event)) != 0;
}

// One portable handler is held at a time, and adding another replaces it. On removal the handler
// argument is not looked at.
bool SetConsoleCtrlHandler(ConsoleCtrlHandler handler, bool add) {
    if (!add) {
        // Unregistered first and cleared second, so events keep reaching the handler until the
        // system has let go of it.
        const bool removed = ::SetConsoleCtrlHandler(CallCtrlHandler, FALSE) != 0;
        ctrlHandler.store(nullptr);
        return removed;
    }
    // Stored before registering: an event that comes at once must find the handler in place.
    ctrlHandler.store(handler);
    return ::SetConsoleCtrlHandler(CallCtrlHandler, TRUE) != 0;
}

bool FreeConsole() {
    return ::FreeConsole() != 0;
}

// A process can have one console at a time, so it has to leave its own with FreeConsole before
// this can succeed.
bool AttachConsole(Pid pid) {
    return ::AttachConsole(pid) != 0;
}

// The ids are written straight into the caller's array, which the size check allows. A result
// above count is the room needed, and then no ids have been stored.
std::uint32_t GetConsoleProcessList(Pid* pids, std::uint32_t count) {
    static_assert(sizeof(Pid) == sizeof(DWORD), "process ids");
    return ::GetConsoleProcessList(reinterpret_cast<DWORD*>(pids), count);
}

// Group 0 reaches the processes that share the caller's console, the caller among them.
bool GenerateConsoleCtrlEvent(std::uint32_t ctrlEvent, std::uint32_t processGroupId) {
    return ::GenerateConsoleCtrlEvent(ctrlEvent, processGroupId) != 0;
}

// No handle and a failed call both become 0, so callers such as OwnFiles have one value to test.
Handle GetStdHandle(std::uint32_t which) {
    const HANDLE handle = ::GetStdHandle(which);
    return handle == INVALID_HANDLE_VALUE ? 0 : FromNative(handle);
}

bool SetStdHandle(std::uint32_t which, Handle handle) {
    return ::SetStdHandle(which, ToNative(handle)) != 0;
}

// Fails for a handle that is not a console, such as a redirected stream. The mode is written
// either way, so its pointer must not be null.
bool GetConsoleMode(Handle console, std::uint32_t* mode) {
    DWORD value = 0;
    const bool ok = ::GetConsoleMode(ToNative(console), &value) != 0;
    *mode = value;
    return ok;
}

// False has more than one meaning: user32 gave no function, the call failed, or the visitor itself
// stopped the enumeration.
bool EnumWindows(EnumWindowsProc proc, void* context) {
    using Function = BOOL(WINAPI*)(WNDENUMPROC, LPARAM);
    static const Function call = User32Function<Function>("EnumWindows");
    if (call == nullptr) return false;
    WindowsVisit visit{proc, context};
    return call(VisitWindow, reinterpret_cast<LPARAM>(&visit)) != 0;
}

std::uint32_t GetWindowThreadProcessId(Window window, Pid* pid) {
    using Function = DWORD(WINAPI*)(HWND, LPDWORD);
    static const Function call = User32Function<Function>("GetWindowThreadProcessId");
    DWORD owner = 0;
    const DWORD thread = call == nullptr ? 0 : call(ToWindow(window), &owner);
    // Without the function both the thread and the pid are 0, so the caller's variable is not left
    // unset.
    if (pid != nullptr) *pid = owner;
    return thread;
}

bool IsWindowVisible(Window window) {
    using Function = BOOL(WINAPI*)(HWND);
    static const Function call = User32Function<Function>("IsWindowVisible");
    // A window counts as hidden when the function is not there to ask.
    return call != nullptr && call(ToWindow(window)) != 0;
}

Window GetWindow(Window window, std::uint32_t command) {
    using Function = HWND(WINAPI*)(HWND, UINT);
    static const Function call = User32Function<Function>("GetWindow");
    // 0 covers both a window without such a relative and a lookup that failed.
    return call == nullptr ? 0 : reinterpret_cast<Window>(call(ToWindow(window), command));
}

// True means that the message was queued, not that the window has handled it or will obey it.
bool PostMessageW(Window window, std::uint32_t message, std::uintptr_t wParam,
                  std::intptr_t lParam) {
    using Function = BOOL(WINAPI*)(HWND, UINT, WPARAM, LPARAM);
    static const Function call = User32Function<Function>("PostMessageW");
    return call != nullptr && call(ToWindow(window), message, static_cast<WPARAM>(wParam),
                                   static_cast<LPARAM>(lParam)) != 0;
}

Window GetShellWindow() {
    using Function = HWND(WINAPI*)();
    static const Function call = User32Function<Function>("GetShellWindow");
    // 0 is an ordinary answer too: a session can run without a shell window.
    return call == nullptr ? 0 : reinterpret_cast<Window>(call());
}

int GetClassNameW(Window window, wchar_t* className, int maxCount) {
    using Function = int(WINAPI*)(HWND, LPWSTR, int);
    static const Function call = User32Function<Function>("GetClassNameW");
    // The result is the length without the terminator. On 0 the buffer may not have been written,
    // so the count has to be tested before the name is read.
    return call == nullptr ? 0 : call(ToWindow(window), className, maxCount);
}

// Null for both names means this computer and its active service database. The rights asked for
// here limit what the handle can do later.
ServiceHandle OpenSCManagerW(const wchar_t* machineName, const wchar_t* databaseName,
                             std::uint32_t desiredAccess) {
    return reinterpret_cast<ServiceHandle>(
        ::OpenSCManagerW(machineName, databaseName, desiredAccess));
}

// The right must match the later use: ControlService can send a stop only through a handle opened
// with the stop right.
ServiceHandle OpenServiceW(ServiceHandle manager, const wchar_t* serviceName,
                           std::uint32_t desiredAccess) {
    return reinterpret_cast<ServiceHandle>(
        ::OpenServiceW(ToService(manager), serviceName, desiredAccess));
}

// Manager and service handles both end here. They are not kernel object handles, and CloseHandle
// does not take them.
bool CloseServiceHandle(ServiceHandle service) {
    return ::CloseServiceHandle(ToService(service)) != 0;
}

// The seam's records are the system's, field for field.
static_assert(sizeof(EnumServiceStatusProcessW) == sizeof(ENUM_SERVICE_STATUS_PROCESSW),
              "ENUM_SERVICE_STATUS_PROCESSW");
// Equal sizes alone would not show a field that has moved. ServicesByProcess reads the pid at this
// place from bytes that the system wrote.
static_assert(offsetof(EnumServiceStatusProcessW, ServiceStatusProcess) ==
                  offsetof(ENUM_SERVICE_STATUS_PROCESSW, ServiceStatusProcess),
              "ENUM_SERVICE_STATUS_PROCESSW");
static_assert(offsetof(ServiceStatusProcess, dwProcessId) ==
                  offsetof(SERVICE_STATUS_PROCESS, dwProcessId),
              "SERVICE_STATUS_PROCESS");
// ControlService passes the caller's record by a cast, so the system writes a full SERVICE_STATUS
// into it.
static_assert(sizeof(ServiceStatus) == sizeof(SERVICE_STATUS), "SERVICE_STATUS");

bool EnumServicesStatusExW(ServiceHandle manager, std::uint32_t infoLevel,
                           std::uint32_t serviceType, std::uint32_t serviceState, void* buffer,
                           std::uint32_t bytes, std::uint32_t* bytesNeeded,
                           std::uint32_t* servicesReturned, std::uint32_t* resumeHandle,
                           const wchar_t* groupName) {
    DWORD needed = 0, returned = 0;
    // A null resume pointer is passed on as null, and the local copy is then unused.
    DWORD resume = resumeHandle != nullptr ? *resumeHandle : 0;
    const BOOL done = ::EnumServicesStatusExW(
        ToService(manager), static_cast<SC_ENUM_TYPE>(infoLevel), serviceType, serviceState,
        static_cast<LPBYTE>(buffer), bytes, &needed, &returned,
        resumeHandle != nullptr ? &resume : nullptr, groupName);
    // Copied back even when the call returns false: with more data to come, these values tell the
    // caller how many records it has, how much room is needed and where to go on.
    if (bytesNeeded != nullptr) *bytesNeeded = needed;
    if (servicesReturned != nullptr) *servicesReturned = returned;
    if (resumeHandle != nullptr) *resumeHandle = resume;
    return done != 0;
}

bool ControlService(ServiceHandle service, std::uint32_t control, ServiceStatus* status) {
    return ::ControlService(ToService(service), control,
                            reinterpret_cast<SERVICE_STATUS*>(status)) != 0;
}

bool DuplicateHandle(Handle sourceProcess, Handle sourceHandle, Handle targetProcess,
                     Handle* targetHandle, std::uint32_t desiredAccess, bool inheritHandle,
                     std::uint32_t options) {
    HANDLE copy = nullptr;
    const bool ok =
        ::DuplicateHandle(ToNative(sourceProcess), ToNative(sourceHandle), ToNative(targetProcess),
                          &copy, desiredAccess, inheritHandle ? TRUE : FALSE, options) != 0;
    // On failure the target is set to 0, not left alone. On success the new handle belongs to the
    // target process, and has to be closed there.
    if (targetHandle != nullptr) *targetHandle = ok ? FromNative(copy) : 0;
    return ok;
}

// An unknown type and a failed call give the same 0, and the last error tells them apart.
std::uint32_t GetFileType(Handle file) {
    return ::GetFileType(ToNative(file));
}

// On success the result is the length without the terminator; when the buffer is too small it is
// the room needed with it; on failure it is 0. A path of 10 characters gives 10 with room for 11,
// but 11 with room for 5. A result below length, and not 0, is therefore the sign of success.
std::uint32_t GetFinalPathNameByHandleW(Handle file, wchar_t* buffer, std::uint32_t length,
                                        std::uint32_t flags) {
    return ::GetFinalPathNameByHandleW(ToNative(file), buffer, length, flags);
}

static_assert(sizeof(UnicodeString) == sizeof(UNICODE_STRING), "UNICODE_STRING");
// The pointer follows two 16-bit lengths and, on 64-bit Windows, padding. Its place must match for
// a name written by the system to be found.
static_assert(offsetof(UnicodeString, Buffer) == offsetof(UNICODE_STRING, Buffer),
              "UNICODE_STRING");

Status NtQueryObject(Handle object, std::uint32_t infoClass, void* buffer, std::uint32_t length,
                     std::uint32_t* returnLength) {
    using Function = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
    static const Function query = NtdllFunction<Function>("NtQueryObject");
    if (query == nullptr) return kStatusNotImplemented;
    ULONG returned = 0;
    const LONG status = query(ToNative(object), infoClass, buffer, length, &returned);
    if (returnLength != nullptr) *returnLength = returned;
    return static_cast<Status>(status);
}

// Works on the text of the path and the current directory, without asking whether the file exists.
// The result reads as for GetFinalPathNameByHandleW.
std::uint32_t GetFullPathNameW(const wchar_t* path, std::uint32_t length, wchar_t* buffer) {
    return ::GetFullPathNameW(path, length, buffer, nullptr);
}

// Also returns the room needed when the buffer is short, which is why SystemWideTarget resizes and
// asks a second time.
std::uint32_t GetWindowsDirectoryW(wchar_t* buffer, std::uint32_t length) {
    return ::GetWindowsDirectoryW(buffer, length);
}

std::uint32_t GetFileAttributesW(const wchar_t* path) {
    // The converted path is a temporary that lives until the call has returned, so the pointer
    // holds for long enough.
    return ::GetFileAttributesW(winsys::LongPathForm(path).c_str());
}

// Success with 0 bytes read is the end of the file, so the count matters as well as the result.
// Without an overlapped structure the call waits for the data.
bool ReadFile(Handle file, void* buffer, std::uint32_t bytes, std::uint32_t* read) {
    DWORD done = 0;
    const bool ok = ::ReadFile(ToNative(file), buffer, bytes, &done, nullptr) != 0;
    if (read != nullptr) *read = done;
    return ok;
}

Handle CreateFileW(const wchar_t* path, std::uint32_t desiredAccess, std::uint32_t shareMode,
                   std::uint32_t creationDisposition, std::uint32_t flags) {
    const HANDLE file = ::CreateFileW(winsys::LongPathForm(path).c_str(), desiredAccess, shareMode,
                                      nullptr, creationDisposition, flags, nullptr);
    // Failure becomes 0, so a ScopedHandle tests as empty. The reason stays in the last error,
    // which HeldOutOfSight reads to tell a sharing violation from other refusals.
    return file == INVALID_HANDLE_VALUE ? 0 : FromNative(file);
}

bool QueryFullProcessImageNameW(Handle process, std::uint32_t flags, wchar_t* buffer,
                                std::uint32_t* size) {
    // Counted in characters: the room on the way in, the length without the terminator on the way
    // out. The pointer must not be null.
    DWORD units = *size;
    const bool ok = ::QueryFullProcessImageNameW(ToNative(process), flags, buffer, &units) != 0;
    *size = units;
    return ok;
}

// The token is a handle of its own, to be closed apart from the process. On failure it is set to
// 0.
bool OpenProcessToken(Handle process, std::uint32_t access, Handle* token) {
    HANDLE opened = nullptr;
    const bool ok = ::OpenProcessToken(ToNative(process), access, &opened) != 0;
    *token = ok ? FromNative(opened) : 0;
    return ok;
}

bool GetTokenInformation(Handle token, std::uint32_t infoClass, void* buffer, std::uint32_t length,
                         std::uint32_t* returnLength) {
    DWORD returned = 0;
    const bool ok =
        ::GetTokenInformation(ToNative(token), static_cast<TOKEN_INFORMATION_CLASS>(infoClass),
                              buffer, length, &returned) != 0;
    // A call with too little room fails but still reports the length needed, so a caller can ask
    // once for the size and again for the data.
    if (returnLength != nullptr) *returnLength = returned;
    return ok;
}

// Both lengths carry the room in and the result out, and they are written back on failure too,
// when they can hold the sizes needed. Neither pointer may be null. The cast drops const because
// the system's signature lacks it.
bool LookupAccountSidW(const wchar_t* systemName, const void* sid, wchar_t* name,
                       std::uint32_t* nameLength, wchar_t* domain, std::uint32_t* domainLength,
                       std::uint32_t* sidUse) {
    DWORD nameUnits = *nameLength;
    DWORD domainUnits = *domainLength;
    SID_NAME_USE use = SidTypeUnknown;
    const bool ok = ::LookupAccountSidW(systemName, const_cast<void*>(sid), name, &nameUnits,
                                        domain, &domainUnits, &use) != 0;
    *nameLength = nameUnits;
    *domainLength = domainUnits;
    if (sidUse != nullptr) *sidUse = static_cast<std::uint32_t>(use);
    return ok;
}

bool GetFileInformationByHandle(Handle file, ByHandleFileInformation* information) {
    BY_HANDLE_FILE_INFORMATION native{};
    // On failure the caller's record is left as it was.
    if (!::GetFileInformationByHandle(ToNative(file), &native)) return false;
    information->dwFileAttributes = native.dwFileAttributes;
    // The volume's serial number together with the two index halves identifies a file, so two
    // paths can be compared without their text.
    information->dwVolumeSerialNumber = native.dwVolumeSerialNumber;
    information->nNumberOfLinks = native.nNumberOfLinks;
    information->nFileIndexHigh = native.nFileIndexHigh;
    information->nFileIndexLow = native.nFileIndexLow;
    return true;
}

bool K32EnumProcessModules(Handle process, Module* modules, std::uint32_t bytes,
                           std::uint32_t* bytesNeeded) {
    std::vector<HMODULE> found(bytes / sizeof(HMODULE));
    DWORD needed = 0;
    const bool ok =
        ::K32EnumProcessModules(ToNative(process), found.data(),
                                static_cast<DWORD>(found.size() * sizeof(HMODULE)), &needed) != 0;
    if (ok) {
        // The system reports the size of the whole list, even beyond the room offered. With 8-byte
        // modules, room for 24 bytes and a need of 40 give a count of 5, of which 3 are copied;
        // the caller sees from bytesNeeded that it has a part.
        const std::size_t count = needed / sizeof(HMODULE);
        for (std::size_t i = 0; i < count && i < found.size(); ++i)
            modules[i] = reinterpret_cast<Module>(found[i]);
    }
    if (bytesNeeded != nullptr) *bytesNeeded = needed;
    return ok;
}

// Gives a whole record or nothing: the result is the size of the caller's record, or 0 when the
// record is too small or the query fails, as it does for an address past the process's range.
std::size_t VirtualQueryEx(Handle process, Address address, MemoryBasicInformation* buffer,
                           std::size_t length) {
    if (buffer == nullptr || length < sizeof *buffer) return 0;
    MEMORY_BASIC_INFORMATION native{};
    if (::VirtualQueryEx(ToNative(process),
                         reinterpret_cast<LPCVOID>(static_cast<std::uintptr_t>(address)), &native,
                         sizeof native) < sizeof native)
        return 0;
    buffer->BaseAddress = reinterpret_cast<std::uintptr_t>(native.BaseAddress);
    buffer->AllocationBase = reinterpret_cast<std::uintptr_t>(native.AllocationBase);
    buffer->RegionSize = native.RegionSize;
    buffer->State = native.State;
    buffer->Protect = native.Protect;
    buffer->Type = native.Type;
    return sizeof *buffer;
}

// The address is one in the other process: it is passed as a pointer but not followed here.
Status NtQueryVirtualMemory(Handle process, Address address, std::uint32_t infoClass, void* buffer,
                            std::size_t length, std::size_t* returnLength) {
    using Function = LONG(WINAPI*)(HANDLE, PVOID, ULONG, PVOID, SIZE_T, PSIZE_T);
    static const Function query = NtdllFunction<Function>("NtQueryVirtualMemory");
    if (query == nullptr) return kStatusNotImplemented;
    SIZE_T returned = 0;
    const LONG status =
        query(ToNative(process), reinterpret_cast<PVOID>(static_cast<std::uintptr_t>(address)),
              infoClass, buffer, length, &returned);
    if (returnLength != nullptr) *returnLength = returned;
    return static_cast<Status>(status);
}

// The count includes the terminators, as one name can map to several strings that stand one after
// another. 0 means failure.
std::uint32_t QueryDosDeviceW(const wchar_t* deviceName, wchar_t* targetPath, std::uint32_t max) {
    return ::QueryDosDeviceW(deviceName, targetPath, max);
}

// Fails when part of the range cannot be read, so a caller near the edge of a region should ask
// for no more than the region holds.
bool ReadProcessMemory(Handle process, Address address, void* buffer, std::size_t size,
                       std::size_t* read) {
    SIZE_T done = 0;
    const bool ok = ::ReadProcessMemory(ToNative(process), reinterpret_cast<LPCVOID>(address),
                                        buffer, size, &done) != 0;
    if (read != nullptr) *read = done;
    return ok;
}

// The null arguments are buffer sizes and an instance limit that are not asked for. The flags are
// written on failure too.
bool GetNamedPipeInfo(Handle pipe, std::uint32_t* flags) {
    DWORD value = 0;
    const bool ok = ::GetNamedPipeInfo(ToNative(pipe), &value, nullptr, nullptr, nullptr) != 0;
    *flags = value;
    return ok;
}

// The pid is that of the server end, whichever end the handle is. It means something only when the
// result is true.
bool GetNamedPipeServerProcessId(Handle pipe, Pid* pid) {
    ULONG value = 0;
    const bool ok = ::GetNamedPipeServerProcessId(ToNative(pipe), &value) != 0;
    *pid = value;
    return ok;
}

// The class decides which structure the system writes, so the buffer must have the layout and size
// that belong to it.
bool GetFileInformationByHandleEx(Handle file, std::uint32_t infoClass, void* buffer,
                                  std::uint32_t size) {
    return ::GetFileInformationByHandleEx(ToNative(file),
                                          static_cast<FILE_INFO_BY_HANDLE_CLASS>(infoClass), buffer,
                                          size) != 0;
}

} // namespace win
