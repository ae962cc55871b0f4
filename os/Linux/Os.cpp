// The system calls of os/Os.h answered over /proc and POSIX, so that the
// portable lock scan gives the Linux answer unchanged.
//
// What a process holds on Linux: its open descriptors, its current directory
// and its root directory (the handle snapshot), and the files it has mapped
// (its modules). Handles are entries of a table in this file; a process handle
// pins one process instance through an open /proc/PID directory, and a copied
// handle reads the other process's descriptor through that directory without
// ever opening the file itself (opening a FIFO blocks, opening a device can
// have side effects).
#include "os/Os.h"
#include "os/Linux/Text.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif

namespace os {

// ---------------------------------------------------------------------------
// Text

namespace {
constexpr char32_t kEscapeBase = 0xDC00; // byte B reads as U+DC00 + B (B >= 0x80)
constexpr char32_t kReplacement = 0xFFFD;
} // namespace

std::wstring WideFromBytes(std::string_view bytes) {
    std::wstring text;
    text.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const unsigned char lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            text.push_back(static_cast<wchar_t>(lead));
            ++i;
            continue;
        }
        std::size_t length = 0;
        char32_t code = 0;
        char32_t smallest = 0;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            code = lead & 0x1F;
            smallest = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            code = lead & 0x0F;
            smallest = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            code = lead & 0x07;
            smallest = 0x10000;
        }
        bool valid = length != 0 && i + length <= bytes.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const unsigned char next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xC0) != 0x80)
                valid = false;
            else
                code = (code << 6) | (next & 0x3F);
        }
        // Overlong forms, encoded surrogates and values past U+10FFFF are
        // not UTF-8.
        if (valid && (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)))
            valid = false;
        if (valid) {
            text.push_back(static_cast<wchar_t>(code));
            i += length;
        } else {
            // Only the first byte is taken; decoding goes on at the next one.
            text.push_back(static_cast<wchar_t>(kEscapeBase + lead));
            ++i;
        }
    }
    return text;
}

std::string BytesFromWide(std::wstring_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (const wchar_t unit : text) {
        char32_t code = static_cast<char32_t>(static_cast<std::uint32_t>(unit));
        if (code >= kEscapeBase + 0x80 && code <= kEscapeBase + 0xFF) {
            bytes.push_back(static_cast<char>(code - kEscapeBase));
            continue;
        }
        if ((code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) code = kReplacement;
        if (code < 0x80) {
            bytes.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            bytes.push_back(static_cast<char>(0xC0 | (code >> 6)));
            bytes.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            bytes.push_back(static_cast<char>(0xE0 | (code >> 12)));
            bytes.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            bytes.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            bytes.push_back(static_cast<char>(0xF0 | (code >> 18)));
            bytes.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            bytes.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            bytes.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }
    return bytes;
}

namespace {

// ---------------------------------------------------------------------------
// Descriptors and /proc reading

// Closes a descriptor when it leaves scope.
struct Fd {
    int value = -1;
    Fd() = default;
    explicit Fd(int fd) : value(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : value(other.value) { other.value = -1; }
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            Reset();
            value = other.value;
            other.value = -1;
        }
        return *this;
    }
    ~Fd() { Reset(); }
    void Reset() {
        if (value >= 0) ::close(value);
        value = -1;
    }
    int Release() {
        const int fd = value;
        value = -1;
        return fd;
    }
    explicit operator bool() const { return value >= 0; }
};

// Closes a directory stream when it leaves scope.
struct Dir {
    DIR* stream = nullptr;
    explicit Dir(DIR* d) : stream(d) {}
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;
    ~Dir() {
        if (stream != nullptr) ::closedir(stream);
    }
};

// Opens a directory stream on the directory `name` below `parent`.
DIR* OpenDirAt(int parent, const char* name) {
    Fd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return nullptr;
    DIR* stream = ::fdopendir(fd.value);
    if (stream != nullptr) fd.Release();
    return stream;
}

bool ReadAll(int fd, std::string& out) {
    out.clear();
    char chunk[8192];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        out.append(chunk, static_cast<std::size_t>(n));
    }
}

bool ReadFileAt(int dir, const char* name, std::string& out) {
    Fd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC));
    return fd && ReadAll(fd.value, out);
}

bool ReadLinkAt(int dir, const char* name, std::string& out) {
    std::size_t size = 512;
    for (;;) {
        out.resize(size);
        const ssize_t n = ::readlinkat(dir, name, &out[0], size);
        if (n < 0) return false;
        if (static_cast<std::size_t>(n) < size) {
            out.resize(static_cast<std::size_t>(n));
            return true;
        }
        if (size >= (1u << 20)) return false;
        size *= 2;
    }
}

// A decimal process id as /proc names it; 0 when the name is not one.
Pid ParsePid(const char* name) {
    std::uint64_t value = 0;
    if (*name == '\0') return 0;
    for (const char* p = name; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return 0;
        value = value * 10 + static_cast<std::uint64_t>(*p - '0');
        if (value > UINT32_MAX) return 0;
    }
    return static_cast<Pid>(value);
}

constexpr std::uint64_t kKernelThreadFlag = 0x00200000; // PF_KTHREAD

// The fields of /proc/PID/stat the layer needs.
struct StatFields {
    std::uint64_t flags = 0;     // field 9
    std::uint64_t startTime = 0; // field 22, clock ticks after boot
};

bool ParseStat(const std::string& text, StatFields& fields) {
    // The command name (field 2) is in parentheses and may hold anything,
    // parentheses and spaces included: the fields resume after the last ')'.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return false;
    const char* p = text.c_str() + close + 1;
    int field = 2;
    bool haveFlags = false;
    while (*p != '\0') {
        while (*p == ' ')
            ++p;
        if (*p == '\0' || *p == '\n') break;
        ++field;
        const char* start = p;
        while (*p != '\0' && *p != ' ' && *p != '\n')
            ++p;
        if (field == 9 || field == 22) {
            const std::uint64_t value = std::strtoull(start, nullptr, 10);
            if (field == 9) {
                fields.flags = value;
                haveFlags = true;
            } else {
                fields.startTime = value;
                return haveFlags;
            }
        }
    }
    return false;
}

bool ReadStat(int processDir, StatFields& fields) {
    std::string text;
    return ReadFileAt(processDir, "stat", text) && ParseStat(text, fields);
}

bool IsUserProcess(int processDir) {
    StatFields fields;
    return ReadStat(processDir, fields) && (fields.flags & kKernelThreadFlag) == 0;
}

int PidfdOpen(Pid pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
}

// ---------------------------------------------------------------------------
// The handle table

// The handle values of a process's current and root directories in the
// snapshot: above every descriptor number.
constexpr std::uint64_t kCwdHandleValue = (std::uint64_t{1} << 40) | 1;
constexpr std::uint64_t kRootHandleValue = (std::uint64_t{1} << 40) | 2;

constexpr Handle kCurrentProcessHandle = ~Handle{0};

// One process instance, pinned by its open /proc/PID directory: the
// directory's entries answer for this instance only, even once the pid is
// reused. Shared by a process handle and the handles copied through it.
struct ProcessDir {
    Pid pid = 0;
    Fd dir;
};

enum class EntryKind { Process, FileCopy, File, Token };

struct Entry {
    EntryKind kind = EntryKind::Process;
    std::uint32_t access = 0;                  // Process
    std::shared_ptr<const ProcessDir> process; // Process, FileCopy
    Fd pidfd;                                  // Process opened to end or wait
    Fd maps;                                   // Process opened to read modules
    std::string linkName;                      // FileCopy: "fd/N", "cwd" or "root"
    Fd file;                                   // File: an O_PATH descriptor
    uid_t uid = 0;                             // Token

    std::mutex lock; // guards the caches below
    bool linkRead = false;
    bool linkValid = false;
    std::wstring link;                // what the file's link reads
    std::vector<std::string> modules; // from the last module enumeration
};

struct HandleTable {
    std::mutex lock;
    std::unordered_map<Handle, std::shared_ptr<Entry>> entries;
    Handle next = 4;
};

HandleTable& Table() {
    static HandleTable table;
    return table;
}

Handle Insert(std::shared_ptr<Entry> entry) {
    HandleTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    const Handle value = table.next;
    table.next += 4;
    table.entries.emplace(value, std::move(entry));
    return value;
}

std::shared_ptr<Entry> Find(Handle value, EntryKind kind) {
    HandleTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    const auto found = table.entries.find(value);
    if (found == table.entries.end() || found->second->kind != kind) return nullptr;
    return found->second;
}

std::shared_ptr<Entry> FindFile(Handle value) {
    std::shared_ptr<Entry> entry = Find(value, EntryKind::FileCopy);
    return entry ? entry : Find(value, EntryKind::File);
}

// What the link of a file handle reads, read once per handle.
bool FileLink(Entry& entry, std::wstring& link) {
    std::lock_guard<std::mutex> guard(entry.lock);
    if (!entry.linkRead) {
        std::string bytes;
        if (entry.kind == EntryKind::FileCopy) {
            entry.linkValid = ReadLinkAt(entry.process->dir.value, entry.linkName.c_str(), bytes);
        } else {
            const std::string self = "/proc/self/fd/" + std::to_string(entry.file.value);
            entry.linkValid = ReadLinkAt(AT_FDCWD, self.c_str(), bytes);
        }
        if (entry.linkValid) entry.link = WideFromBytes(bytes);
        entry.linkRead = true;
    }
    link = entry.link;
    return entry.linkValid;
}

// Windows' convention for a name handed out: with no buffer, or one that is
// too small, the units needed with the terminator; else the units written
// without it.
std::uint32_t CopyOut(const std::wstring& text, wchar_t* buffer, std::uint32_t length) {
    const std::uint64_t needed = static_cast<std::uint64_t>(text.size()) + 1;
    if (needed > UINT32_MAX) return 0;
    if (buffer == nullptr || length < needed) return static_cast<std::uint32_t>(needed);
    text.copy(buffer, text.size());
    buffer[text.size()] = L'\0';
    return static_cast<std::uint32_t>(text.size());
}

bool StartsWith(const std::wstring& text, const wchar_t* prefix) {
    return text.compare(0, std::wcslen(prefix), prefix) == 0;
}

// ---------------------------------------------------------------------------
// The handle snapshot

struct HandleRecord {
    Pid pid;
    std::uint64_t value;
};

void AddProcessHandles(int procDir, const char* name, Pid pid, std::vector<HandleRecord>& out) {
    Fd dir(::openat(procDir, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir || !IsUserProcess(dir.value)) return;
    bool listed = false;
    {
        Dir fds(OpenDirAt(dir.value, "fd"));
        if (fds.stream != nullptr) {
            listed = true;
            while (const dirent* item = ::readdir(fds.stream)) {
                if (item->d_name[0] < '0' || item->d_name[0] > '9') continue;
                out.push_back({pid, std::strtoull(item->d_name, nullptr, 10)});
            }
        }
    }
    // A process whose descriptors cannot be listed still shows the
    // directories it stands in, when they can be read.
    std::string ignored;
    if (listed || ReadLinkAt(dir.value, "cwd", ignored)) out.push_back({pid, kCwdHandleValue});
    if (listed || ReadLinkAt(dir.value, "root", ignored)) out.push_back({pid, kRootHandleValue});
}

std::vector<HandleRecord> SnapshotHandles() {
    std::vector<HandleRecord> records;
    Fd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!proc) return records;
    Dir list(OpenDirAt(proc.value, "."));
    if (list.stream == nullptr) return records;
    while (const dirent* item = ::readdir(list.stream)) {
        const Pid pid = ParsePid(item->d_name);
        if (pid != 0) AddProcessHandles(proc.value, item->d_name, pid, records);
    }
    return records;
}

void PutU64(std::uint8_t* at, std::uint64_t value) {
    for (int i = 0; i < 8; ++i)
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// ---------------------------------------------------------------------------
// Modules

// The distinct file-backed paths of a maps listing, in first-seen order.
std::vector<std::string> MappedFiles(const std::string& maps) {
    std::vector<std::string> paths;
    std::unordered_set<std::string> seen;
    std::size_t lineStart = 0;
    while (lineStart < maps.size()) {
        std::size_t lineEnd = maps.find('\n', lineStart);
        if (lineEnd == std::string::npos) lineEnd = maps.size();
        // address perms offset dev inode, then the path after blanks.
        std::size_t p = lineStart;
        std::string inode;
        for (int field = 0; field < 5 && p < lineEnd; ++field) {
            while (p < lineEnd && maps[p] == ' ')
                ++p;
            const std::size_t start = p;
            while (p < lineEnd && maps[p] != ' ')
                ++p;
            if (field == 4) inode.assign(maps, start, p - start);
        }
        while (p < lineEnd && maps[p] == ' ')
            ++p;
        if (inode != "0" && !inode.empty() && p < lineEnd && maps[p] == '/') {
            std::string path;
            path.reserve(lineEnd - p);
            for (std::size_t i = p; i < lineEnd; ++i) {
                // The kernel writes a newline inside a name as \012.
                if (maps.compare(i, 4, "\\012") == 0 && i + 4 <= lineEnd) {
                    path.push_back('\n');
                    i += 3;
                } else {
                    path.push_back(maps[i]);
                }
            }
            if (seen.insert(path).second) paths.push_back(std::move(path));
        }
        lineStart = lineEnd + 1;
    }
    return paths;
}

// ---------------------------------------------------------------------------
// Paths

bool CurrentDirectory(std::string& out) {
    std::size_t size = 512;
    for (;;) {
        out.resize(size);
        if (::getcwd(&out[0], size) != nullptr) {
            out.resize(std::strlen(out.c_str()));
            return !out.empty() && out[0] == '/';
        }
        if (errno != ERANGE || size >= (1u << 20)) return false;
        size *= 2;
    }
}

// True when LexicalPath would give the path back unchanged: absolute, no
// empty element but a trailing one, no "." or ".." element. Most paths read
// from the system are so, and pass without being taken apart.
bool IsLexicallyNormal(const std::wstring& path) {
    if (path.empty() || path[0] != L'/') return false;
    std::size_t start = 1;
    for (;;) {
        std::size_t end = path.find(L'/', start);
        if (end == std::wstring::npos) end = path.size();
        const std::size_t length = end - start;
        if (length == 0) return end == path.size();
        if (path[start] == L'.' && (length == 1 || (length == 2 && path[start + 1] == L'.')))
            return false;
        if (end == path.size()) return true;
        start = end + 1;
    }
}

// An absolute path with repeated separators collapsed and "." and ".."
// elements taken away by their names alone; links are not looked at. A
// trailing separator stays.
std::wstring LexicalPath(const std::wstring& absolute, bool trailingSeparator) {
    std::vector<std::wstring> parts;
    std::size_t i = 0;
    while (i < absolute.size()) {
        while (i < absolute.size() && absolute[i] == L'/')
            ++i;
        const std::size_t start = i;
        while (i < absolute.size() && absolute[i] != L'/')
            ++i;
        const std::wstring part = absolute.substr(start, i - start);
        if (part.empty() || part == L".") continue;
        if (part == L"..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::wstring path;
    for (const std::wstring& part : parts) {
        path += L'/';
        path += part;
    }
    if (path.empty()) return L"/";
    if (trailingSeparator) path += L'/';
    return path;
}

// ---------------------------------------------------------------------------
// Accounts

constexpr std::uint32_t kUidSidMark = 0x55494453; // "SDIU": a uid in place of a SID
// TOKEN_USER on 64-bit Windows: the SID pointer and its attributes word,
// padded to 16 bytes; the "SID" (mark and uid) follows in the same buffer.
constexpr std::size_t kTokenUserHeader = 2 * sizeof(void*);
constexpr std::size_t kTokenUserSize = kTokenUserHeader + 2 * sizeof(std::uint32_t);
constexpr std::uint32_t kSidTypeUser = 1;

bool AccountName(uid_t uid, std::string& name) {
    const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::size_t size = hint > 0 ? static_cast<std::size_t>(hint) : 1024;
    for (;;) {
        std::vector<char> buffer(size);
        passwd record{};
        passwd* result = nullptr;
        const int rc = ::getpwuid_r(uid, &record, buffer.data(), buffer.size(), &result);
        if (rc == EINTR) continue;
        if (rc == ERANGE && size < (1u << 20)) {
            size *= 2;
            continue;
        }
        if (rc != 0 || result == nullptr || record.pw_name == nullptr) return false;
        name = record.pw_name;
        return true;
    }
}

bool RealUid(int processDir, uid_t& uid) {
    std::string status;
    if (!ReadFileAt(processDir, "status", status)) return false;
    const std::size_t line = status.find("\nUid:");
    if (line == std::string::npos) return false;
    const char* p = status.c_str() + line + 5;
    while (*p == ' ' || *p == '\t')
        ++p;
    if (*p < '0' || *p > '9') return false;
    uid = static_cast<uid_t>(std::strtoul(p, nullptr, 10));
    return true;
}

// ---------------------------------------------------------------------------
// Console

struct OutputStream {
    int fd;
    std::mutex lock;
    std::string pending;
};

OutputStream& StandardOutput() {
    static OutputStream stream{STDOUT_FILENO, {}, {}};
    return stream;
}

OutputStream& StandardError() {
    static OutputStream stream{STDERR_FILENO, {}, {}};
    return stream;
}

void Append(OutputStream& stream, std::wstring_view text) {
    const std::string bytes = BytesFromWide(text);
    std::lock_guard<std::mutex> guard(stream.lock);
    stream.pending += bytes;
}

void Flush(OutputStream& stream) {
    std::lock_guard<std::mutex> guard(stream.lock);
    std::size_t done = 0;
    while (done < stream.pending.size()) {
        const ssize_t n =
            ::write(stream.fd, stream.pending.data() + done, stream.pending.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    stream.pending.clear();
}

} // namespace

// ---------------------------------------------------------------------------
// The calls

const PlatformFacts& Platform() {
    // Names behind handles are links in /proc: one readlink, never blocking.
    static const PlatformFacts facts{L'/', false, false, L"latchsweep", false, true};
    return facts;
}

Status NtQuerySystemInformation(std::uint32_t infoClass, void* buffer, std::uint32_t length,
                                std::uint32_t* returnLength) {
    constexpr Status kStatusInvalidInfoClass = 0xC0000003;
    constexpr std::uint64_t kHeaderSize = 16;
    constexpr std::uint64_t kEntrySize = 40;
    if (infoClass != kSystemExtendedHandleInformation) return kStatusInvalidInfoClass;

    const std::vector<HandleRecord> records = SnapshotHandles();
    const std::uint64_t needed = kHeaderSize + kEntrySize * records.size();
    const std::uint32_t reported =
        needed > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(needed);
    if (returnLength != nullptr) *returnLength = reported;
    if (buffer == nullptr || length < needed) return kStatusInfoLengthMismatch;

    std::uint8_t* bytes = static_cast<std::uint8_t*>(buffer);
    std::memset(bytes, 0, static_cast<std::size_t>(needed));
    PutU64(bytes, records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        std::uint8_t* entry = bytes + kHeaderSize + kEntrySize * i;
        PutU64(entry + 8, records[i].pid);    // UniqueProcessId
        PutU64(entry + 16, records[i].value); // HandleValue
    }
    return kStatusSuccess;
}

Handle OpenProcess(std::uint32_t access, bool /*inheritHandle*/, Pid pid) {
    if (pid == 0) return 0;
    auto entry = std::make_shared<Entry>();
    entry->kind = EntryKind::Process;
    entry->access = access;
    // The pidfd first: while it shows the process alive, the pid cannot pass
    // to another process, so the directory opened next is of the same one.
    if ((access & (kProcessTerminate | kSynchronize)) != 0) {
        entry->pidfd = Fd(PidfdOpen(pid));
        if (!entry->pidfd) return 0;
    }
    auto process = std::make_shared<ProcessDir>();
    process->pid = pid;
    const std::string path = "/proc/" + std::to_string(pid);
    process->dir = Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!process->dir || !IsUserProcess(process->dir.value)) return 0;
    if ((access & kProcessDupHandle) != 0) {
        Fd fds(::openat(process->dir.value, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fds) return 0;
    }
    if ((access & kProcessVmRead) != 0) {
        entry->maps = Fd(::openat(process->dir.value, "maps", O_RDONLY | O_CLOEXEC));
        if (!entry->maps) return 0;
    }
    entry->process = std::move(process);
    return Insert(std::move(entry));
}

Handle GetCurrentProcess() {
    return kCurrentProcessHandle;
}

Pid GetCurrentProcessId() {
    return static_cast<Pid>(::getpid());
}

bool K32EnumProcesses(Pid* pids, std::uint32_t bytes, std::uint32_t* bytesReturned) {
    if (bytesReturned == nullptr) return false;
    Fd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!proc) return false;
    Dir list(OpenDirAt(proc.value, "."));
    if (list.stream == nullptr) return false;
    const std::uint32_t capacity = pids == nullptr ? 0 : bytes / sizeof(Pid);
    std::uint32_t count = 0;
    while (const dirent* item = ::readdir(list.stream)) {
        if (count == capacity) break;
        const Pid pid = ParsePid(item->d_name);
        if (pid == 0) continue;
        Fd dir(::openat(proc.value, item->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir && IsUserProcess(dir.value)) pids[count++] = pid;
    }
    *bytesReturned = count * static_cast<std::uint32_t>(sizeof(Pid));
    return true;
}

bool GetProcessTimes(Handle process, std::uint64_t* creationTime, std::uint64_t* exitTime,
                     std::uint64_t* kernelTime, std::uint64_t* userTime) {
    const std::shared_ptr<Entry> entry = Find(process, EntryKind::Process);
    if (!entry) return false;
    StatFields fields;
    if (!ReadStat(entry->process->dir.value, fields)) return false;
    const long ticks = ::sysconf(_SC_CLK_TCK);
    // In 100 ns units after boot, as Windows counts.
    if (creationTime != nullptr)
        *creationTime = ticks > 0
                            ? fields.startTime * (10000000 / static_cast<std::uint64_t>(ticks))
                            : fields.startTime;
    if (exitTime != nullptr) *exitTime = 0;
    if (kernelTime != nullptr) *kernelTime = 0;
    if (userTime != nullptr) *userTime = 0;
    return true;
}

bool TerminateProcess(Handle process, std::uint32_t /*exitCode*/) {
    const std::shared_ptr<Entry> entry = Find(process, EntryKind::Process);
    if (!entry || !entry->pidfd) return false;
    // Through the pidfd: the signal reaches this instance or none, never a
    // process that took its pid over.
    return ::syscall(SYS_pidfd_send_signal, entry->pidfd.value, SIGKILL, nullptr, 0) == 0;
}

std::uint32_t WaitForSingleObject(Handle object, std::uint32_t milliseconds) {
    constexpr std::uint32_t kInfinite = 0xFFFFFFFF;
    const std::shared_ptr<Entry> entry = Find(object, EntryKind::Process);
    if (!entry || !entry->pidfd) return kWaitFailed;
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        int timeout = -1;
        if (milliseconds != kInfinite) {
            timespec now{};
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            const std::int64_t elapsed =
                (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
            const std::int64_t left = static_cast<std::int64_t>(milliseconds) - elapsed;
            timeout = left > 0 ? static_cast<int>(left) : 0;
        }
        // A pidfd becomes readable when its process has ended.
        pollfd item{entry->pidfd.value, POLLIN, 0};
        const int rc = ::poll(&item, 1, timeout);
        if (rc > 0) return (item.revents & (POLLIN | POLLHUP)) != 0 ? kWaitObject0 : kWaitFailed;
        if (rc == 0) return kWaitTimeout;
        if (errno != EINTR) return kWaitFailed;
    }
}

bool CloseHandle(Handle object) {
    if (object == kCurrentProcessHandle) return true;
    std::shared_ptr<Entry> released;
    {
        HandleTable& table = Table();
        std::lock_guard<std::mutex> guard(table.lock);
        const auto found = table.entries.find(object);
        if (found == table.entries.end()) return false;
        released = std::move(found->second);
        table.entries.erase(found);
    }
    // The descriptors close here, outside the table's lock, once no other
    // thread is still using the entry.
    return true;
}

bool DuplicateHandle(Handle sourceProcess, Handle sourceHandle, Handle targetProcess,
                     Handle* targetHandle, std::uint32_t /*desiredAccess*/, bool /*inheritHandle*/,
                     std::uint32_t /*options*/) {
    if (targetHandle == nullptr || targetProcess != kCurrentProcessHandle) return false;
    *targetHandle = 0;
    const std::shared_ptr<Entry> source = Find(sourceProcess, EntryKind::Process);
    if (!source || (source->access & kProcessDupHandle) == 0) return false;
    const std::uint64_t value = sourceHandle;
    std::string linkName;
    if (value == kCwdHandleValue)
        linkName = "cwd";
    else if (value == kRootHandleValue)
        linkName = "root";
    else if (value <= static_cast<std::uint64_t>(INT_MAX))
        linkName = "fd/" + std::to_string(value);
    else
        return false;
    // Nothing is opened: the copy names the descriptor inside the pinned
    // process directory and reads it through that name.
    auto copy = std::make_shared<Entry>();
    copy->kind = EntryKind::FileCopy;
    copy->process = source->process;
    copy->linkName = std::move(linkName);
    *targetHandle = Insert(std::move(copy));
    return true;
}

std::uint32_t GetFileType(Handle file) {
    const std::shared_ptr<Entry> entry = FindFile(file);
    if (!entry) return kFileTypeUnknown;
    std::wstring link;
    if (!FileLink(*entry, link)) return kFileTypeUnknown;
    // Sockets, pipes and anonymous inodes (event, timer, pid and namespace
    // descriptors among them, some of which stat as regular files) read back
    // as "kind:[...]", never as a path.
    if (link.empty() || link[0] != L'/') {
        if (StartsWith(link, L"socket:") || StartsWith(link, L"pipe:")) return kFileTypePipe;
        return kFileTypeUnknown;
    }
    struct stat info {};
    const int rc = entry->kind == EntryKind::FileCopy
                       ? ::fstatat(entry->process->dir.value, entry->linkName.c_str(), &info, 0)
                       : ::fstat(entry->file.value, &info);
    if (rc != 0) return kFileTypeUnknown;
    if (S_ISREG(info.st_mode) || S_ISDIR(info.st_mode)) return kFileTypeDisk;
    if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) return kFileTypeChar;
    if (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)) return kFileTypePipe;
    return kFileTypeUnknown;
}

std::uint32_t GetFinalPathNameByHandleW(Handle file, wchar_t* buffer, std::uint32_t length,
                                        std::uint32_t /*flags*/) {
    const std::shared_ptr<Entry> entry = FindFile(file);
    if (!entry) return 0;
    std::wstring link;
    if (!FileLink(*entry, link) || link.empty()) return 0;
    return CopyOut(link, buffer, length);
}

std::uint32_t GetFullPathNameW(const wchar_t* path, std::uint32_t length, wchar_t* buffer) {
    if (path == nullptr || path[0] == L'\0') return 0;
    const std::wstring typed(path);
    if (IsLexicallyNormal(typed)) return CopyOut(typed, buffer, length);
    std::wstring absolute;
    if (typed[0] == L'/') {
        absolute = typed;
    } else {
        std::string current;
        if (!CurrentDirectory(current)) return 0;
        absolute = WideFromBytes(current) + L'/' + typed;
    }
    return CopyOut(LexicalPath(absolute, typed.back() == L'/'), buffer, length);
}

std::uint32_t GetFileAttributesW(const wchar_t* path) {
    if (path == nullptr || path[0] == L'\0') return kInvalidFileAttributes;
    constexpr std::uint32_t kFileAttributeNormal = 0x80;
    struct stat info {};
    if (::stat(BytesFromWide(path).c_str(), &info) != 0) return kInvalidFileAttributes;
    return S_ISDIR(info.st_mode) ? kFileAttributeDirectory : kFileAttributeNormal;
}

Handle CreateFileW(const wchar_t* path, std::uint32_t /*desiredAccess*/,
                   std::uint32_t /*shareMode*/, std::uint32_t creationDisposition,
                   std::uint32_t flags) {
    if (path == nullptr || path[0] == L'\0' || creationDisposition != kOpenExisting) return 0;
    // O_PATH follows links and opens nothing for reading or writing: its
    // link in /proc/self/fd is the canonical path of the file.
    Fd fd(::open(BytesFromWide(path).c_str(), O_PATH | O_CLOEXEC));
    if (!fd) return 0;
    if ((flags & kFileFlagBackupSemantics) == 0) {
        struct stat info {};
        if (::fstat(fd.value, &info) != 0 || S_ISDIR(info.st_mode)) return 0;
    }
    auto entry = std::make_shared<Entry>();
    entry->kind = EntryKind::File;
    entry->file = std::move(fd);
    return Insert(std::move(entry));
}

bool QueryFullProcessImageNameW(Handle process, std::uint32_t /*flags*/, wchar_t* buffer,
                                std::uint32_t* size) {
    if (buffer == nullptr || size == nullptr) return false;
    const std::shared_ptr<Entry> entry = Find(process, EntryKind::Process);
    if (!entry) return false;
    std::string bytes;
    if (!ReadLinkAt(entry->process->dir.value, "exe", bytes)) return false;
    const std::wstring image = WideFromBytes(bytes);
    if (image.empty() || image.size() >= *size) return false;
    image.copy(buffer, image.size());
    buffer[image.size()] = L'\0';
    *size = static_cast<std::uint32_t>(image.size());
    return true;
}

bool OpenProcessToken(Handle process, std::uint32_t /*access*/, Handle* token) {
    if (token == nullptr) return false;
    *token = 0;
    const std::shared_ptr<Entry> entry = Find(process, EntryKind::Process);
    if (!entry) return false;
    uid_t uid = 0;
    if (!RealUid(entry->process->dir.value, uid)) return false;
    auto tokenEntry = std::make_shared<Entry>();
    tokenEntry->kind = EntryKind::Token;
    tokenEntry->uid = uid;
    *token = Insert(std::move(tokenEntry));
    return true;
}

bool GetTokenInformation(Handle token, std::uint32_t infoClass, void* buffer, std::uint32_t length,
                         std::uint32_t* returnLength) {
    if (infoClass != kTokenUser) return false;
    const std::shared_ptr<Entry> entry = Find(token, EntryKind::Token);
    if (!entry) return false;
    if (returnLength != nullptr) *returnLength = static_cast<std::uint32_t>(kTokenUserSize);
    if (buffer == nullptr || length < kTokenUserSize) return false;
    unsigned char* bytes = static_cast<unsigned char*>(buffer);
    std::memset(bytes, 0, kTokenUserSize);
    const unsigned char* sid = bytes + kTokenUserHeader;
    std::memcpy(bytes, &sid, sizeof sid);
    const std::uint32_t mark = kUidSidMark;
    const std::uint32_t uid = static_cast<std::uint32_t>(entry->uid);
    std::memcpy(bytes + kTokenUserHeader, &mark, sizeof mark);
    std::memcpy(bytes + kTokenUserHeader + sizeof mark, &uid, sizeof uid);
    return true;
}

bool LookupAccountSidW(const wchar_t* systemName, const void* sid, wchar_t* name,
                       std::uint32_t* nameLength, wchar_t* domain, std::uint32_t* domainLength,
                       std::uint32_t* sidUse) {
    if (systemName != nullptr && systemName[0] != L'\0') return false;
    if (sid == nullptr || nameLength == nullptr || domainLength == nullptr) return false;
    std::uint32_t mark = 0;
    std::uint32_t uid = 0;
    std::memcpy(&mark, sid, sizeof mark);
    if (mark != kUidSidMark) return false;
    std::memcpy(&uid, static_cast<const unsigned char*>(sid) + sizeof mark, sizeof uid);
    std::string account;
    if (!AccountName(static_cast<uid_t>(uid), account)) return false;
    const std::wstring accountName = WideFromBytes(account);
    // Linux accounts have no domain: it comes back empty.
    const std::uint64_t nameNeeded = static_cast<std::uint64_t>(accountName.size()) + 1;
    if (nameNeeded > UINT32_MAX) return false;
    if (name == nullptr || *nameLength < nameNeeded || domain == nullptr || *domainLength < 1) {
        *nameLength = static_cast<std::uint32_t>(nameNeeded);
        *domainLength = 1;
        return false;
    }
    accountName.copy(name, accountName.size());
    name[accountName.size()] = L'\0';
    *nameLength = static_cast<std::uint32_t>(accountName.size());
    domain[0] = L'\0';
    *domainLength = 0;
    if (sidUse != nullptr) *sidUse = kSidTypeUser;
    return true;
}

bool K32EnumProcessModules(Handle process, Module* modules, std::uint32_t bytes,
                           std::uint32_t* bytesNeeded) {
    if (bytesNeeded == nullptr) return false;
    const std::shared_ptr<Entry> entry = Find(process, EntryKind::Process);
    if (!entry || !entry->maps) return false;
    // The lock also keeps the read position of the maps descriptor to one
    // caller at a time.
    std::lock_guard<std::mutex> guard(entry->lock);
    std::string maps;
    if (::lseek(entry->maps.value, 0, SEEK_SET) != 0 || !ReadAll(entry->maps.value, maps))
        return false;
    std::vector<std::string> files = MappedFiles(maps);
    const std::uint64_t needed = static_cast<std::uint64_t>(files.size()) * sizeof(Module);
    if (needed > UINT32_MAX) return false;
    const std::size_t room = modules == nullptr ? 0 : bytes / sizeof(Module);
    // Module values are 1-based positions in the list just read.
    for (std::size_t i = 0; i < files.size() && i < room; ++i)
        modules[i] = i + 1;
    *bytesNeeded = static_cast<std::uint32_t>(needed);
    entry->modules = std::move(files);
    return true;
}

std::uint32_t K32GetModuleFileNameExW(Handle process, Module module, wchar_t* buffer,
                                      std::uint32_t size) {
    if (buffer == nullptr || size == 0 || module == 0) return 0;
    const std::shared_ptr<Entry> entry = Find(process, EntryKind::Process);
    if (!entry) return 0;
    std::wstring path;
    {
        std::lock_guard<std::mutex> guard(entry->lock);
        if (module > entry->modules.size()) return 0;
        path = WideFromBytes(entry->modules[module - 1]);
    }
    // A longer path arrives cut to the buffer.
    const std::size_t written = path.size() < size ? path.size() : size;
    path.copy(buffer, written);
    if (written < size) buffer[written] = L'\0';
    return static_cast<std::uint32_t>(written);
}

void WriteStdout(std::wstring_view text) {
    Append(StandardOutput(), text);
}
void WriteStderr(std::wstring_view text) {
    Append(StandardError(), text);
}
void FlushStdout() {
    Flush(StandardOutput());
}
void FlushStderr() {
    Flush(StandardError());
}

bool ReadStdinLine(std::wstring& line) {
    std::string bytes;
    bool readAny = false;
    for (;;) {
        char unit = 0;
        const ssize_t n = ::read(STDIN_FILENO, &unit, 1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        readAny = true;
        if (unit == '\n') break;
        bytes.push_back(unit);
    }
    if (!readAny) return false;
    line = WideFromBytes(bytes);
    return true;
}

std::vector<std::wstring> ArgumentsFromNative(int argc, char** argv) {
    std::vector<std::wstring> args;
    args.reserve(argc > 0 ? static_cast<std::size_t>(argc) : 0);
    for (int i = 0; i < argc; ++i)
        args.push_back(WideFromBytes(argv[i]));
    return args;
}

} // namespace os
