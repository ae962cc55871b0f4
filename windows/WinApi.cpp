// The Windows calls of WinApi.h, each handed to the Windows API function of
// the same name. One place has logic of its own, long paths: the file calls
// get them in the "\\?\" form, a final path that the system call cannot
// report for its length is read from the handle's object name, and the name
// of a mapped file is asked with room for as long a name as the caller's.
#include "windows/WinApi.h"

#include <windows.h>

#include <psapi.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace win {

namespace {

HANDLE ToNative(Handle handle) {
    return reinterpret_cast<HANDLE>(handle);
}
Handle FromNative(HANDLE handle) {
    return reinterpret_cast<Handle>(handle);
}

using NtQuerySystemInformationFunction = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
using NtQueryInformationProcessFunction = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);

// A function of a loaded module by name, null when it has none.
template <typename Function> Function FindFunction(HMODULE module, const char* name) {
    if (module == nullptr) return nullptr;
    const FARPROC found = ::GetProcAddress(module, name);
    if (found == nullptr) return nullptr;
    Function function = nullptr;
    static_assert(sizeof function == sizeof found, "function pointers differ in size");
    std::memcpy(&function, &found, sizeof function);
    return function;
}

// ntdll exports these calls, but not every toolchain's headers and import
// libraries offer them, so each is looked up once at run time.
template <typename Function> Function FindNtdllFunction(const char* name) {
    return FindFunction<Function>(::GetModuleHandleW(L"ntdll.dll"), name);
}

constexpr Status kStatusNotImplemented = 0xC0000002;

// ---- Long paths ----

// Without the "\\?\" form, the file calls refuse paths of MAX_PATH units or
// more unless the process has opted into long paths. The paths the program
// hands them come from GetFullPathNameW or from a handle's final path:
// absolute and normalized already, so the prefix changes nothing else.
std::wstring ForFileCalls(const wchar_t* path) {
    const std::wstring_view text(path);
    if (text.size() < MAX_PATH) return std::wstring(text);
    const bool drive =
        text.size() >= 3 &&
        ((text[0] >= L'A' && text[0] <= L'Z') || (text[0] >= L'a' && text[0] <= L'z')) &&
        text[1] == L':' && text[2] == L'\\';
    if (drive) return L"\\\\?\\" + std::wstring(text);
    const bool share = text.size() >= 3 && text[0] == L'\\' && text[1] == L'\\' &&
                       text[2] != L'?' && text[2] != L'.' && text[2] != L'\\';
    if (share) return L"\\\\?\\UNC\\" + std::wstring(text.substr(2));
    return std::wstring(text);
}

using NtQueryObjectFunction = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
constexpr ULONG kObjectNameInformation = 1;
// MEMORY_INFORMATION_CLASS MemoryMappedFilenameInformation: the name of the
// file mapped at an address, as a UNICODE_STRING with its units after it.
constexpr ULONG kMemoryMappedFilenameInformation = 2;
constexpr LONG kStatusBufferOverflow = static_cast<LONG>(0x80000005);

// OBJECT_NAME_INFORMATION (and MEMORY_SECTION_NAME): a UNICODE_STRING, its
// units following it.
struct ObjectName {
    USHORT Length; // bytes
    USHORT MaximumLength;
    PWSTR Buffer;
};

// The final path of a file handle in the form GetFinalPathNameByHandleW gives
// with flags 0, read from the handle's object name. Wine's
// GetFinalPathNameByHandleW reads that name into room for MAX_PATH units and
// fails with ERROR_MORE_DATA on a longer one; the name itself, "\??\X:\..."
// on Wine, holds up to 32767 units. Windows names files "\Device\...", a form
// left to GetFinalPathNameByHandleW, which reads long paths there itself.
bool ReadFinalPathFromObjectName(HANDLE file, std::wstring& path) {
    static const NtQueryObjectFunction query =
        FindNtdllFunction<NtQueryObjectFunction>("NtQueryObject");
    if (query == nullptr) return false;
    // Room for the longest name, 32767 units, and its terminator.
    std::vector<std::uint64_t> room((sizeof(ObjectName) + 0x10000 + 2 + 7) / 8);
    ULONG returned = 0;
    if (query(file, kObjectNameInformation, room.data(),
              static_cast<ULONG>(room.size() * sizeof(std::uint64_t)), &returned) != 0)
        return false;
    ObjectName name{};
    std::memcpy(&name, room.data(), sizeof name);
    if (name.Buffer == nullptr) return false;
    const std::wstring_view text(name.Buffer, name.Length / sizeof(wchar_t));
    if (text.size() <= 4 || text.substr(0, 4) != L"\\??\\") return false;
    path = L"\\\\?\\" + std::wstring(text.substr(4));
    return true;
}

// The Windows convention: with too small a buffer, the needed length with the
// terminator; otherwise the units written without it.
std::uint32_t CopyOut(const std::wstring& text, wchar_t* buffer, std::uint32_t length) {
    if (buffer == nullptr || length < text.size() + 1)
        return static_cast<std::uint32_t>(text.size() + 1);
    std::memcpy(buffer, text.data(), text.size() * sizeof(wchar_t));
    buffer[text.size()] = L'\0';
    return static_cast<std::uint32_t>(text.size());
}

} // namespace

Status NtQuerySystemInformation(std::uint32_t infoClass, void* buffer, std::uint32_t length,
                                std::uint32_t* returnLength) {
    static const NtQuerySystemInformationFunction query =
        FindNtdllFunction<NtQuerySystemInformationFunction>("NtQuerySystemInformation");
    if (query == nullptr) return kStatusNotImplemented;
    ULONG returned = 0;
    const LONG status = query(infoClass, buffer, length, &returned);
    if (returnLength != nullptr) *returnLength = returned;
    return static_cast<Status>(status);
}

void* VirtualAlloc(void* address, std::size_t size, std::uint32_t allocationType,
                   std::uint32_t protect) {
    return ::VirtualAlloc(address, size, allocationType, protect);
}

bool VirtualFree(void* address, std::size_t size, std::uint32_t freeType) {
    return ::VirtualFree(address, size, freeType) != 0;
}

Handle OpenProcess(std::uint32_t access, bool inheritHandle, Pid pid) {
    return FromNative(::OpenProcess(access, inheritHandle ? TRUE : FALSE, pid));
}

Handle GetCurrentProcess() {
    return FromNative(::GetCurrentProcess());
}

Pid GetCurrentProcessId() {
    return ::GetCurrentProcessId();
}

bool K32EnumProcesses(Pid* pids, std::uint32_t bytes, std::uint32_t* bytesReturned) {
    std::vector<DWORD> ids(bytes / sizeof(DWORD));
    DWORD returned = 0;
    const bool ok = ::K32EnumProcesses(ids.data(), static_cast<DWORD>(ids.size() * sizeof(DWORD)),
                                       &returned) != 0;
    if (ok) {
        const std::size_t count = returned / sizeof(DWORD);
        for (std::size_t i = 0; i < count && i < ids.size(); ++i)
            pids[i] = ids[i];
    }
    if (bytesReturned != nullptr) *bytesReturned = returned;
    return ok;
}

bool GetProcessTimes(Handle process, std::uint64_t* creationTime, std::uint64_t* exitTime,
                     std::uint64_t* kernelTime, std::uint64_t* userTime) {
    FILETIME times[4] = {};
    if (!::GetProcessTimes(ToNative(process), &times[0], &times[1], &times[2], &times[3]))
        return false;
    std::uint64_t* const targets[4] = {creationTime, exitTime, kernelTime, userTime};
    for (int i = 0; i < 4; ++i)
        if (targets[i] != nullptr)
            *targets[i] = (static_cast<std::uint64_t>(times[i].dwHighDateTime) << 32) |
                          times[i].dwLowDateTime;
    return true;
}

bool TerminateProcess(Handle process, std::uint32_t exitCode) {
    return ::TerminateProcess(ToNative(process), exitCode) != 0;
}

Status NtQueryInformationProcess(Handle process, std::uint32_t infoClass, void* buffer,
                                 std::uint32_t length, std::uint32_t* returnLength) {
    static const NtQueryInformationProcessFunction query =
        FindNtdllFunction<NtQueryInformationProcessFunction>("NtQueryInformationProcess");
    if (query == nullptr) return kStatusNotImplemented;
    ULONG returned = 0;
    const LONG status = query(ToNative(process), infoClass, buffer, length, &returned);
    if (returnLength != nullptr) *returnLength = returned;
    return static_cast<Status>(status);
}

std::uint32_t WaitForSingleObject(Handle object, std::uint32_t milliseconds) {
    return ::WaitForSingleObject(ToNative(object), milliseconds);
}

std::uint32_t GetLastError() {
    return ::GetLastError();
}

std::uint64_t GetTickCount64() {
    return ::GetTickCount64();
}

void Sleep(std::uint32_t milliseconds) {
    ::Sleep(milliseconds);
}

Handle CreateEventW(bool manualReset, bool initialState) {
    return FromNative(
        ::CreateEventW(nullptr, manualReset ? TRUE : FALSE, initialState ? TRUE : FALSE, nullptr));
}

bool SetEvent(Handle event) {
    return ::SetEvent(ToNative(event)) != 0;
}

namespace {

// The portable handler behind the one the system calls.
std::atomic<ConsoleCtrlHandler> ctrlHandler{nullptr};

BOOL WINAPI CallCtrlHandler(DWORD ctrlType) {
    const ConsoleCtrlHandler handler = ctrlHandler.load();
    return handler != nullptr && handler(ctrlType) ? TRUE : FALSE;
}

} // namespace

namespace {

// user32 is loaded only when a program is to be asked to close: a console
// program that never touches a window keeps clear of the desktop.
struct User32 {
    HMODULE module = nullptr;
    User32() : module(::LoadLibraryW(L"user32.dll")) {}
    User32(const User32&) = delete;
    User32& operator=(const User32&) = delete;
    ~User32() {
        if (module != nullptr) ::FreeLibrary(module);
    }
};

template <typename Function> Function FindUser32Function(const char* name) {
    static const User32 user32;
    return FindFunction<Function>(user32.module, name);
}

HWND ToWindow(Window window) {
    return reinterpret_cast<HWND>(window);
}

struct WindowsVisit {
    EnumWindowsProc proc;
    void* context;
};

BOOL CALLBACK VisitWindow(HWND window, LPARAM parameter) {
    const WindowsVisit& visit = *reinterpret_cast<const WindowsVisit*>(parameter);
    return visit.proc(reinterpret_cast<Window>(window), visit.context) ? TRUE : FALSE;
}

} // namespace

bool EnumWindows(EnumWindowsProc proc, void* context) {
    using Function = BOOL(WINAPI*)(WNDENUMPROC, LPARAM);
    static const Function call = FindUser32Function<Function>("EnumWindows");
    if (call == nullptr) return false;
    WindowsVisit visit{proc, context};
    return call(VisitWindow, reinterpret_cast<LPARAM>(&visit)) != 0;
}

std::uint32_t GetWindowThreadProcessId(Window window, Pid* pid) {
    using Function = DWORD(WINAPI*)(HWND, LPDWORD);
    static const Function call = FindUser32Function<Function>("GetWindowThreadProcessId");
    DWORD owner = 0;
    const DWORD thread = call == nullptr ? 0 : call(ToWindow(window), &owner);
    if (pid != nullptr) *pid = owner;
    return thread;
}

bool IsWindowVisible(Window window) {
    using Function = BOOL(WINAPI*)(HWND);
    static const Function call = FindUser32Function<Function>("IsWindowVisible");
    return call != nullptr && call(ToWindow(window)) != 0;
}

Window GetWindow(Window window, std::uint32_t command) {
    using Function = HWND(WINAPI*)(HWND, UINT);
    static const Function call = FindUser32Function<Function>("GetWindow");
    return call == nullptr ? 0 : reinterpret_cast<Window>(call(ToWindow(window), command));
}

Window GetShellWindow() {
    using Function = HWND(WINAPI*)();
    static const Function call = FindUser32Function<Function>("GetShellWindow");
    return call == nullptr ? 0 : reinterpret_cast<Window>(call());
}

int GetClassNameW(Window window, wchar_t* className, int maxCount) {
    using Function = int(WINAPI*)(HWND, LPWSTR, int);
    static const Function call = FindUser32Function<Function>("GetClassNameW");
    return call == nullptr ? 0 : call(ToWindow(window), className, maxCount);
}

bool PostMessageW(Window window, std::uint32_t message, std::uintptr_t wParam,
                  std::intptr_t lParam) {
    using Function = BOOL(WINAPI*)(HWND, UINT, WPARAM, LPARAM);
    static const Function call = FindUser32Function<Function>("PostMessageW");
    return call != nullptr && call(ToWindow(window), message, static_cast<WPARAM>(wParam),
                                   static_cast<LPARAM>(lParam)) != 0;
}

namespace {
SC_HANDLE ToService(ServiceHandle handle) {
    return reinterpret_cast<SC_HANDLE>(handle);
}
} // namespace

ServiceHandle OpenSCManagerW(const wchar_t* machineName, const wchar_t* databaseName,
                             std::uint32_t desiredAccess) {
    return reinterpret_cast<ServiceHandle>(
        ::OpenSCManagerW(machineName, databaseName, desiredAccess));
}

ServiceHandle OpenServiceW(ServiceHandle manager, const wchar_t* serviceName,
                           std::uint32_t desiredAccess) {
    return reinterpret_cast<ServiceHandle>(
        ::OpenServiceW(ToService(manager), serviceName, desiredAccess));
}

bool CloseServiceHandle(ServiceHandle service) {
    return ::CloseServiceHandle(ToService(service)) != 0;
}

// The seam's records are the system's, field for field.
static_assert(sizeof(EnumServiceStatusProcessW) == sizeof(ENUM_SERVICE_STATUS_PROCESSW),
              "ENUM_SERVICE_STATUS_PROCESSW");
static_assert(offsetof(EnumServiceStatusProcessW, ServiceStatusProcess) ==
                  offsetof(ENUM_SERVICE_STATUS_PROCESSW, ServiceStatusProcess),
              "ENUM_SERVICE_STATUS_PROCESSW");
static_assert(offsetof(ServiceStatusProcess, dwProcessId) ==
                  offsetof(SERVICE_STATUS_PROCESS, dwProcessId),
              "SERVICE_STATUS_PROCESS");
static_assert(sizeof(ServiceStatus) == sizeof(SERVICE_STATUS), "SERVICE_STATUS");

bool EnumServicesStatusExW(ServiceHandle manager, std::uint32_t infoLevel,
                           std::uint32_t serviceType, std::uint32_t serviceState, void* buffer,
                           std::uint32_t bytes, std::uint32_t* bytesNeeded,
                           std::uint32_t* servicesReturned, std::uint32_t* resumeHandle,
                           const wchar_t* groupName) {
    DWORD needed = 0, returned = 0;
    DWORD resume = resumeHandle != nullptr ? *resumeHandle : 0;
    const BOOL done = ::EnumServicesStatusExW(
        ToService(manager), static_cast<SC_ENUM_TYPE>(infoLevel), serviceType, serviceState,
        static_cast<LPBYTE>(buffer), bytes, &needed, &returned,
        resumeHandle != nullptr ? &resume : nullptr, groupName);
    if (bytesNeeded != nullptr) *bytesNeeded = needed;
    if (servicesReturned != nullptr) *servicesReturned = returned;
    if (resumeHandle != nullptr) *resumeHandle = resume;
    return done != 0;
}

bool ControlService(ServiceHandle service, std::uint32_t control, ServiceStatus* status) {
    return ::ControlService(ToService(service), control,
                            reinterpret_cast<SERVICE_STATUS*>(status)) != 0;
}

bool SetConsoleCtrlHandler(ConsoleCtrlHandler handler, bool add) {
    if (!add) {
        const bool removed = ::SetConsoleCtrlHandler(CallCtrlHandler, FALSE) != 0;
        ctrlHandler.store(nullptr);
        return removed;
    }
    ctrlHandler.store(handler);
    return ::SetConsoleCtrlHandler(CallCtrlHandler, TRUE) != 0;
}

bool FreeConsole() {
    return ::FreeConsole() != 0;
}

bool AttachConsole(Pid pid) {
    return ::AttachConsole(pid) != 0;
}

std::uint32_t GetConsoleProcessList(Pid* pids, std::uint32_t count) {
    static_assert(sizeof(Pid) == sizeof(DWORD), "process ids");
    return ::GetConsoleProcessList(reinterpret_cast<DWORD*>(pids), count);
}

bool GenerateConsoleCtrlEvent(std::uint32_t ctrlEvent, std::uint32_t processGroupId) {
    return ::GenerateConsoleCtrlEvent(ctrlEvent, processGroupId) != 0;
}

Handle GetStdHandle(std::uint32_t which) {
    const HANDLE handle = ::GetStdHandle(which);
    return handle == INVALID_HANDLE_VALUE ? 0 : FromNative(handle);
}

bool SetStdHandle(std::uint32_t which, Handle handle) {
    return ::SetStdHandle(which, ToNative(handle)) != 0;
}

bool GetConsoleMode(Handle console, std::uint32_t* mode) {
    DWORD value = 0;
    const bool ok = ::GetConsoleMode(ToNative(console), &value) != 0;
    *mode = value;
    return ok;
}

bool CloseHandle(Handle object) {
    return ::CloseHandle(ToNative(object)) != 0;
}

bool DuplicateHandle(Handle sourceProcess, Handle sourceHandle, Handle targetProcess,
                     Handle* targetHandle, std::uint32_t desiredAccess, bool inheritHandle,
                     std::uint32_t options) {
    HANDLE copy = nullptr;
    const bool ok =
        ::DuplicateHandle(ToNative(sourceProcess), ToNative(sourceHandle), ToNative(targetProcess),
                          &copy, desiredAccess, inheritHandle ? TRUE : FALSE, options) != 0;
    if (targetHandle != nullptr) *targetHandle = ok ? FromNative(copy) : 0;
    return ok;
}

std::uint32_t GetFileType(Handle file) {
    return ::GetFileType(ToNative(file));
}

std::uint32_t GetFinalPathNameByHandleW(Handle file, wchar_t* buffer, std::uint32_t length,
                                        std::uint32_t flags) {
    const DWORD units = ::GetFinalPathNameByHandleW(ToNative(file), buffer, length, flags);
    if (units != 0 || flags != 0 || ::GetLastError() != ERROR_MORE_DATA) return units;
    std::wstring path;
    if (!ReadFinalPathFromObjectName(ToNative(file), path)) return 0;
    return CopyOut(path, buffer, length);
}

std::uint32_t GetFullPathNameW(const wchar_t* path, std::uint32_t length, wchar_t* buffer) {
    return ::GetFullPathNameW(path, length, buffer, nullptr);
}

std::uint32_t GetFileAttributesW(const wchar_t* path) {
    return ::GetFileAttributesW(ForFileCalls(path).c_str());
}

bool ReadFile(Handle file, void* buffer, std::uint32_t bytes, std::uint32_t* read) {
    DWORD done = 0;
    const bool ok = ::ReadFile(ToNative(file), buffer, bytes, &done, nullptr) != 0;
    if (read != nullptr) *read = done;
    return ok;
}

Handle CreateFileW(const wchar_t* path, std::uint32_t desiredAccess, std::uint32_t shareMode,
                   std::uint32_t creationDisposition, std::uint32_t flags) {
    const HANDLE file = ::CreateFileW(ForFileCalls(path).c_str(), desiredAccess, shareMode, nullptr,
                                      creationDisposition, flags, nullptr);
    return file == INVALID_HANDLE_VALUE ? 0 : FromNative(file);
}

bool QueryFullProcessImageNameW(Handle process, std::uint32_t flags, wchar_t* buffer,
                                std::uint32_t* size) {
    DWORD units = *size;
    const bool ok = ::QueryFullProcessImageNameW(ToNative(process), flags, buffer, &units) != 0;
    *size = units;
    return ok;
}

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
    if (returnLength != nullptr) *returnLength = returned;
    return ok;
}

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
    if (!::GetFileInformationByHandle(ToNative(file), &native)) return false;
    information->dwFileAttributes = native.dwFileAttributes;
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
        const std::size_t count = needed / sizeof(HMODULE);
        for (std::size_t i = 0; i < count && i < found.size(); ++i)
            modules[i] = reinterpret_cast<Module>(found[i]);
    }
    if (bytesNeeded != nullptr) *bytesNeeded = needed;
    return ok;
}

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

// The name is asked of the system as K32GetMappedFileNameW asks it, with
// room for as many units as the caller offers: Wine's K32GetMappedFileNameW
// reads it into room for MAX_PATH units and fails on a longer one.
std::uint32_t K32GetMappedFileNameW(Handle process, Address address, wchar_t* buffer,
                                    std::uint32_t size) {
    using Function = LONG(WINAPI*)(HANDLE, PVOID, ULONG, PVOID, SIZE_T, PSIZE_T);
    static const Function query = FindNtdllFunction<Function>("NtQueryVirtualMemory");
    LPVOID const at = reinterpret_cast<LPVOID>(static_cast<std::uintptr_t>(address));
    if (query == nullptr || buffer == nullptr || size == 0)
        return ::K32GetMappedFileNameW(ToNative(process), at, buffer, size);
    // First with room for what the caller takes; a longer name is read
    // whole with room for the longest, then cut to fit as the call does.
    std::vector<std::uint64_t> room((sizeof(ObjectName) + (size + 1) * sizeof(wchar_t) + 7) / 8);
    SIZE_T returned = 0;
    LONG status = query(ToNative(process), at, kMemoryMappedFilenameInformation, room.data(),
                        room.size() * sizeof(std::uint64_t), &returned);
    if (status == kStatusBufferOverflow) {
        room.assign((sizeof(ObjectName) + 0x10000 + 2 + 7) / 8, 0);
        status = query(ToNative(process), at, kMemoryMappedFilenameInformation, room.data(),
                       room.size() * sizeof(std::uint64_t), &returned);
    }
    if (status != 0) return 0;
    ObjectName name{};
    std::memcpy(&name, room.data(), sizeof name);
    if (name.Buffer == nullptr || name.Length == 0) return 0;
    const std::uint32_t units = std::min<std::uint32_t>(name.Length / sizeof(wchar_t), size - 1);
    std::memcpy(buffer, name.Buffer, units * sizeof(wchar_t));
    buffer[units] = L'\0';
    return units;
}

std::uint32_t QueryDosDeviceW(const wchar_t* deviceName, wchar_t* targetPath, std::uint32_t max) {
    return ::QueryDosDeviceW(deviceName, targetPath, max);
}

} // namespace win
