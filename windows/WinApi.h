// The Windows calls the Windows logic (the handle walk, the module check,
// identity, paths and ending) is written against, in portable types and with
// the Windows API's names and calling conventions. Two implementations:
// WinApi.cpp hands each call to the Windows API, and the unit tests' scripted
// fake (tests/FakeOs.cpp) answers from a world of its own, so the logic runs
// its tests and its fuzz target on any host.
#pragma once

#include "core/Scoped.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace win {

// An open handle: a process, a token, a file copy. 0 is "no handle".
using Handle = std::uintptr_t;
using Pid = std::uint32_t;    // as ::Pid of the shared records
using Status = std::uint32_t; // NTSTATUS bits
using Module = std::uintptr_t;

constexpr Status kStatusSuccess = 0;
constexpr Status kStatusInfoLengthMismatch = 0xC0000004;
constexpr Status kStatusNoMemory = 0xC0000017;
constexpr std::uint32_t kSystemExtendedHandleInformation = 64;

// Process access rights.
constexpr std::uint32_t kProcessTerminate = 0x0001;
constexpr std::uint32_t kProcessVmRead = 0x0010;
constexpr std::uint32_t kProcessDupHandle = 0x0040;
constexpr std::uint32_t kProcessQueryInformation = 0x0400;
constexpr std::uint32_t kProcessQueryLimitedInformation = 0x1000;
constexpr std::uint32_t kSynchronize = 0x00100000;

constexpr std::uint32_t kDuplicateSameAccess = 0x2;
constexpr std::uint32_t kTokenQuery = 0x0008;
constexpr std::uint32_t kTokenUser = 1; // TOKEN_INFORMATION_CLASS TokenUser

constexpr std::uint32_t kFileTypeUnknown = 0;
constexpr std::uint32_t kFileTypeDisk = 1;
constexpr std::uint32_t kFileTypeChar = 2;
constexpr std::uint32_t kFileTypePipe = 3;

constexpr std::uint32_t kInvalidFileAttributes = 0xFFFFFFFF;
constexpr std::uint32_t kFileAttributeDirectory = 0x10;

constexpr std::uint32_t kWaitObject0 = 0;
constexpr std::uint32_t kWaitTimeout = 0x102;
constexpr std::uint32_t kWaitFailed = 0xFFFFFFFF;

// CreateFileW: no access rights, every sharing mode, existing files only;
// backup semantics lets a folder be opened too.
constexpr std::uint32_t kFileShareAll = 0x7; // READ | WRITE | DELETE
constexpr std::uint32_t kFileShareNone = 0;
constexpr std::uint32_t kGenericRead = 0x80000000;
constexpr std::uint32_t kFileReadData = 0x1;
constexpr std::uint32_t kOpenExisting = 3;
constexpr std::uint32_t kFileFlagBackupSemantics = 0x02000000;

// System handle snapshot (SYSTEM_HANDLE_INFORMATION_EX, little-endian, 64-bit layout).
Status NtQuerySystemInformation(std::uint32_t infoClass, void* buffer, std::uint32_t length,
                                std::uint32_t* returnLength);

// Memory pages of their own. With MEM_COMMIT | MEM_RESERVE and
// PAGE_READWRITE: zero-filled pages, or nullptr when the system refuses them.
constexpr std::uint32_t kMemCommit = 0x1000;
constexpr std::uint32_t kMemReserve = 0x2000;
constexpr std::uint32_t kMemRelease = 0x8000;
constexpr std::uint32_t kPageReadWrite = 0x04;
void* VirtualAlloc(void* address, std::size_t size, std::uint32_t allocationType,
                   std::uint32_t protect);
// With MEM_RELEASE, size 0: gives back all that one VirtualAlloc reserved.
bool VirtualFree(void* address, std::size_t size, std::uint32_t freeType);

// Processes. OpenProcess returns 0 on failure.
Handle OpenProcess(std::uint32_t access, bool inheritHandle, Pid pid);
Handle GetCurrentProcess(); // pseudo handle; never closed
Pid GetCurrentProcessId();
bool K32EnumProcesses(Pid* pids, std::uint32_t bytes, std::uint32_t* bytesReturned);
// Creation time of the process instance behind the handle (100 ns units on
// Windows; any value that tells two instances of one pid apart elsewhere).
bool GetProcessTimes(Handle process, std::uint64_t* creationTime, std::uint64_t* exitTime,
                     std::uint64_t* kernelTime, std::uint64_t* userTime);
bool TerminateProcess(Handle process, std::uint32_t exitCode);
// PROCESSINFOCLASS ProcessBreakOnTermination: a 32-bit flag, not 0 when the
// system marks the process critical (ending it stops the machine).
constexpr std::uint32_t kProcessBreakOnTermination = 29;
// PROCESSINFOCLASS ProcessBasicInformation: PROCESS_BASIC_INFORMATION, 48
// bytes on 64-bit Windows, the pid of the process it inherited from (its
// parent) at byte 40.
constexpr std::uint32_t kProcessBasicInformation = 0;
constexpr std::uint32_t kProcessBasicInformationSize = 48;
constexpr std::uint32_t kInheritedFromPidOffset = 40;
Status NtQueryInformationProcess(Handle process, std::uint32_t infoClass, void* buffer,
                                 std::uint32_t length, std::uint32_t* returnLength);
std::uint32_t WaitForSingleObject(Handle object, std::uint32_t milliseconds);
bool CloseHandle(Handle object);
// The calling thread's last error, as the failed call left it.
std::uint32_t GetLastError();
constexpr std::uint32_t kErrorAccessDenied = 5;
constexpr std::uint32_t kErrorSharingViolation = 32;
constexpr std::uint32_t kErrorInvalidParameter = 87; // OpenProcess: no such process

// Time and waiting. GetTickCount64: milliseconds since the system started.
std::uint64_t GetTickCount64();
void Sleep(std::uint32_t milliseconds);
// An unnamed event, not inheritable; 0 on failure.
Handle CreateEventW(bool manualReset, bool initialState);
bool SetEvent(Handle event);

// Console control. The handler is called on a thread of its own when the
// user presses Ctrl+C (kCtrlCEvent) or Ctrl+Break (kCtrlBreakEvent), and
// tells with true that it took care of the event. One handler at a time.
using ConsoleCtrlHandler = bool (*)(std::uint32_t ctrlType);
bool SetConsoleCtrlHandler(ConsoleCtrlHandler handler, bool add);
constexpr std::uint32_t kCtrlCEvent = 0;
constexpr std::uint32_t kCtrlBreakEvent = 1;

// Consoles. A process is attached to one console at most; the calls below
// act on the caller's. GetConsoleProcessList: the processes attached to it,
// as many as fit, and their number; 0 when the caller has none.
bool FreeConsole();
bool AttachConsole(Pid pid);
std::uint32_t GetConsoleProcessList(Pid* pids, std::uint32_t count);
// To every process attached to the caller's console (processGroupId 0), the
// caller too: each one's handlers run on a thread of its own.
bool GenerateConsoleCtrlEvent(std::uint32_t ctrlEvent, std::uint32_t processGroupId);
constexpr std::uint32_t kStdInputHandle = static_cast<std::uint32_t>(-10);
constexpr std::uint32_t kStdOutputHandle = static_cast<std::uint32_t>(-11);
constexpr std::uint32_t kStdErrorHandle = static_cast<std::uint32_t>(-12);
Handle GetStdHandle(std::uint32_t which); // 0 when there is none
bool SetStdHandle(std::uint32_t which, Handle handle);
// False for anything that is not a console (a file, a pipe).
bool GetConsoleMode(Handle console, std::uint32_t* mode);
constexpr std::uint32_t kGenericWrite = 0x40000000;
constexpr std::uint32_t kFileShareReadWrite = 0x3;

// Windows of the desktop, for asking a program to close.
using Window = std::uintptr_t; // 0 is "no window"
// Called for each top-level window; false stops the enumeration.
using EnumWindowsProc = bool (*)(Window window, void* context);
bool EnumWindows(EnumWindowsProc proc, void* context);
// The thread that made the window; its process in *pid. 0 on failure.
std::uint32_t GetWindowThreadProcessId(Window window, Pid* pid);
bool IsWindowVisible(Window window);
Window GetWindow(Window window, std::uint32_t command);
constexpr std::uint32_t kGwOwner = 4;
bool PostMessageW(Window window, std::uint32_t message, std::uintptr_t wParam,
                  std::intptr_t lParam);
// The desktop's window (the shell's), 0 when there is none.
Window GetShellWindow();
// The name of the window's class, cut to fit with its terminator; the units
// written, 0 on failure.
int GetClassNameW(Window window, wchar_t* className, int maxCount);
constexpr std::uint32_t kWmClose = 0x0010;

// The service manager. Its handles are closed by CloseServiceHandle; 0 is
// "no handle".
using ServiceHandle = std::uintptr_t;
constexpr std::uint32_t kScManagerConnect = 0x0001;
constexpr std::uint32_t kScManagerEnumerateService = 0x0004;
constexpr std::uint32_t kServiceStop = 0x0020;
constexpr std::uint32_t kScEnumProcessInfo = 0; // SC_ENUM_PROCESS_INFO
constexpr std::uint32_t kServiceWin32 = 0x30;   // own process | shared process
constexpr std::uint32_t kServiceActive = 0x1;
constexpr std::uint32_t kServiceControlStop = 0x1;
ServiceHandle OpenSCManagerW(const wchar_t* machineName, const wchar_t* databaseName,
                             std::uint32_t desiredAccess);
ServiceHandle OpenServiceW(ServiceHandle manager, const wchar_t* serviceName,
                           std::uint32_t desiredAccess);
bool CloseServiceHandle(ServiceHandle service);
// SERVICE_STATUS_PROCESS and ENUM_SERVICE_STATUS_PROCESSW, in their layout:
// the names point into the buffer the records were written to.
struct ServiceStatusProcess {
    std::uint32_t dwServiceType = 0;
    std::uint32_t dwCurrentState = 0;
    std::uint32_t dwControlsAccepted = 0;
    std::uint32_t dwWin32ExitCode = 0;
    std::uint32_t dwServiceSpecificExitCode = 0;
    std::uint32_t dwCheckPoint = 0;
    std::uint32_t dwWaitHint = 0;
    std::uint32_t dwProcessId = 0;
    std::uint32_t dwServiceFlags = 0;
};
struct EnumServiceStatusProcessW {
    wchar_t* lpServiceName = nullptr;
    wchar_t* lpDisplayName = nullptr;
    win::ServiceStatusProcess ServiceStatusProcess;
};
// With SC_ENUM_PROCESS_INFO: as many records as fit, then their names, into
// the buffer. False with ERROR_MORE_DATA when more are left: *bytesNeeded is
// the room the rest needs, and *resumeHandle where the next call goes on.
bool EnumServicesStatusExW(ServiceHandle manager, std::uint32_t infoLevel,
                           std::uint32_t serviceType, std::uint32_t serviceState, void* buffer,
                           std::uint32_t bytes, std::uint32_t* bytesNeeded,
                           std::uint32_t* servicesReturned, std::uint32_t* resumeHandle,
                           const wchar_t* groupName);
// SERVICE_STATUS: the first seven fields of SERVICE_STATUS_PROCESS.
struct ServiceStatus {
    std::uint32_t dwServiceType = 0;
    std::uint32_t dwCurrentState = 0;
    std::uint32_t dwControlsAccepted = 0;
    std::uint32_t dwWin32ExitCode = 0;
    std::uint32_t dwServiceSpecificExitCode = 0;
    std::uint32_t dwCheckPoint = 0;
    std::uint32_t dwWaitHint = 0;
};
bool ControlService(ServiceHandle service, std::uint32_t control, ServiceStatus* status);

// Handles of other processes and the files behind them.
bool DuplicateHandle(Handle sourceProcess, Handle sourceHandle, Handle targetProcess,
                     Handle* targetHandle, std::uint32_t desiredAccess, bool inheritHandle,
                     std::uint32_t options);
std::uint32_t GetFileType(Handle file);
// With no buffer: the needed length, terminator included. With a buffer: the
// units written, terminator excluded. 0 on failure (ERROR_MORE_DATA, on Wine,
// for a path longer than MAX_PATH units).
std::uint32_t GetFinalPathNameByHandleW(Handle file, wchar_t* buffer, std::uint32_t length,
                                        std::uint32_t flags);
// UNICODE_STRING on 64-bit Windows: the length of the text in bytes, and
// where its UTF-16 units are (for the answers below, in the caller's buffer,
// after the record).
struct UnicodeString {
    std::uint16_t Length;
    std::uint16_t MaximumLength;
    std::uint32_t padding;
    const std::uint16_t* Buffer;
};
// OBJECT_INFORMATION_CLASS ObjectNameInformation: the object's name as a
// UNICODE_STRING, its units after it ("\??\X:\..." for a file on Wine).
constexpr std::uint32_t kObjectNameInformation = 1;
Status NtQueryObject(Handle object, std::uint32_t infoClass, void* buffer, std::uint32_t length,
                     std::uint32_t* returnLength);
constexpr std::uint32_t kErrorMoreData = 234;
std::uint32_t GetFullPathNameW(const wchar_t* path, std::uint32_t length, wchar_t* buffer);
std::uint32_t GetFileAttributesW(const wchar_t* path);
// The system's own folder (C:\Windows): the units written, terminator
// excluded; the length needed, terminator included, when it does not fit; 0
// on failure.
std::uint32_t GetWindowsDirectoryW(wchar_t* buffer, std::uint32_t length);
// Reads from the file's current position; the bytes read in *read.
bool ReadFile(Handle file, void* buffer, std::uint32_t bytes, std::uint32_t* read);
// Returns 0 on failure (never the platform's invalid-handle value).
Handle CreateFileW(const wchar_t* path, std::uint32_t desiredAccess, std::uint32_t shareMode,
                   std::uint32_t creationDisposition, std::uint32_t flags);

// Identity.
bool QueryFullProcessImageNameW(Handle process, std::uint32_t flags, wchar_t* buffer,
                                std::uint32_t* size);
bool OpenProcessToken(Handle process, std::uint32_t access, Handle* token);
// TokenUser: the buffer begins with the SID pointer, as TOKEN_USER does.
bool GetTokenInformation(Handle token, std::uint32_t infoClass, void* buffer, std::uint32_t length,
                         std::uint32_t* returnLength);
bool LookupAccountSidW(const wchar_t* systemName, const void* sid, wchar_t* name,
                       std::uint32_t* nameLength, wchar_t* domain, std::uint32_t* domainLength,
                       std::uint32_t* sidUse);

// Which file a handle refers to (BY_HANDLE_FILE_INFORMATION, the fields read
// here): two handles on one volume with one file index are the same file,
// whatever names they were opened by.
struct ByHandleFileInformation {
    std::uint32_t dwFileAttributes = 0;
    std::uint32_t dwVolumeSerialNumber = 0;
    std::uint32_t nNumberOfLinks = 0;
    std::uint32_t nFileIndexHigh = 0;
    std::uint32_t nFileIndexLow = 0;
};
bool GetFileInformationByHandle(Handle file, ByHandleFileInformation* information);

// Loaded modules: the base address of each, where its image is mapped.
bool K32EnumProcessModules(Handle process, Module* modules, std::uint32_t bytes,
                           std::uint32_t* bytesNeeded);

// The address space of another process (MEMORY_BASIC_INFORMATION on 64-bit
// Windows). VirtualQueryEx returns the bytes written into the record, 0 when
// the address lies beyond the last region or the call fails.
using Address = std::uint64_t;
struct MemoryBasicInformation {
    Address BaseAddress = 0;
    Address AllocationBase = 0;
    std::uint64_t RegionSize = 0;
    std::uint32_t State = 0;
    std::uint32_t Protect = 0;
    std::uint32_t Type = 0;
};
// State: kMemCommit, kMemReserve (above) or kMemFree; Type: what backs it.
constexpr std::uint32_t kMemFree = 0x10000;
constexpr std::uint32_t kMemPrivate = 0x20000;
constexpr std::uint32_t kMemMapped = 0x40000;
constexpr std::uint32_t kMemImage = 0x1000000;
std::size_t VirtualQueryEx(Handle process, Address address, MemoryBasicInformation* buffer,
                           std::size_t length);
// MEMORY_INFORMATION_CLASS MemoryMappedFilenameInformation: the name of the
// file mapped at the address, in the system's device form
// (\Device\HarddiskVolume3\Data\a.bin), as a UNICODE_STRING with its units
// after it; STATUS_BUFFER_OVERFLOW when the buffer cannot hold it, a failure
// status when nothing is mapped from a file there.
constexpr std::uint32_t kMemoryMappedFilenameInformation = 2;
constexpr Status kStatusBufferOverflow = 0x80000005;
Status NtQueryVirtualMemory(Handle process, Address address, std::uint32_t infoClass, void* buffer,
                            std::size_t length, std::size_t* returnLength);
// What an MS-DOS device name such as "C:" stands for: one or more names, each
// ending with a terminator, the list with one more; the units written, 0 on
// failure.
std::uint32_t QueryDosDeviceW(const wchar_t* deviceName, wchar_t* targetPath, std::uint32_t max);

// The command line the program runs in: the standard handles of another
// process, read from its process parameters, and the pipes they may be.
// PROCESS_BASIC_INFORMATION has the address of the process's PEB at byte 8;
// the PEB has that of its RTL_USER_PROCESS_PARAMETERS at byte 32, which hold
// the standard input, output and error handles from byte 32 on, 8 bytes each.
constexpr std::uint32_t kPebBaseAddressOffset = 8;
constexpr Address kPebProcessParametersOffset = 32;
constexpr Address kParametersStandardInputOffset = 32;
bool ReadProcessMemory(Handle process, Address address, void* buffer, std::size_t size,
                       std::size_t* read);
// GetNamedPipeInfo's flags: PIPE_SERVER_END marks the server end, which is
// the read end of an anonymous pipe.
constexpr std::uint32_t kPipeServerEnd = 1;
bool GetNamedPipeInfo(Handle pipe, std::uint32_t* flags);
// The process that made the pipe (for an anonymous pipe: its creator).
bool GetNamedPipeServerProcessId(Handle pipe, Pid* pid);
// FILE_INFO_BY_HANDLE_CLASS FileNameInfo: FILE_NAME_INFO, the name's length
// in bytes (4 bytes), then the name.
constexpr std::uint32_t kFileNameInfo = 2;
bool GetFileInformationByHandleEx(Handle file, std::uint32_t infoClass, void* buffer,
                                  std::uint32_t size);
// PROCESSINFOCLASS ProcessConsoleHostProcess: the pid of the host of the
// process's console, pointer-sized, its two low bits flags.
constexpr std::uint32_t kProcessConsoleHostProcess = 49;

// A handle, closed when it leaves scope.
struct HandleKind {
    using Value = Handle;
    static constexpr Value kNone = 0;
    static void Close(Value handle) { CloseHandle(handle); }
};
using ScopedHandle = Scoped<HandleKind>;

// A handle of the service manager, closed when it leaves scope.
struct ServiceHandleKind {
    using Value = ServiceHandle;
    static constexpr Value kNone = 0;
    static void Close(Value service) { CloseServiceHandle(service); }
};
using ScopedService = Scoped<ServiceHandleKind>;

} // namespace win
