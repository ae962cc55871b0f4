// The Windows calls of windows/WinApi.h answered over /proc and POSIX, so that
// the Windows lock scan gives the Linux answer unchanged.
//
// What a process holds on Linux: its open descriptors, its current directory
// and its root directory (the handle snapshot), and the files it has mapped
// (its modules). Handles are entries of a table in this file; a process handle
// pins one process instance through an open /proc/PID directory, and a copied
// handle reads the other process's descriptor through that directory without
// ever opening the file itself (opening a FIFO blocks, opening a device can
// have side effects).
//
// What a scan costs is the kernel's work behind one readlinkat per descriptor
// of every process. The scan asks in one strict order, one call at a time; this
// layer answers it in that order, but has a few worker threads read the names
// (and, when the scan asks for them, the types) of the next processes'
// descriptors, and the next processes' mapped files, shortly before the scan
// asks. What is read ahead is kept only for a few processes beyond the one the
// scan is at, and each answer is what a single thread reading at that moment
// would have seen: the result, its order and its spelling are those of the
// plain walk.
#include "windows/WinApi.h"

#include "core/System.h"
#include "core/Utf8.h"
#include "linux/Text.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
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

namespace win {

using sys::AppendUtf8;
using sys::DecodeUtf8;
using sys::PlatformFacts;
using sys::Utf8Sequence;

// ---------------------------------------------------------------------------
// Text

namespace {
constexpr char32_t kEscapeBase = 0xDC00; // byte B reads as U+DC00 + B (B >= 0x80)
constexpr char32_t kReplacement = 0xFFFD;

// Decodes the bytes into units (see WideFromBytes), writing them to out
// unless it is null; returns how many there are, never more than bytes.
std::size_t DecodeBytes(std::string_view bytes, wchar_t* out) {
    std::size_t count = 0;
    const auto put = [&](wchar_t unit) {
        if (out != nullptr) out[count] = unit;
        ++count;
    };
    std::size_t i = 0;
    while (i < bytes.size()) {
        // Runs of ASCII, the usual case, unit for byte.
        std::size_t ascii = i;
        while (ascii < bytes.size() && static_cast<unsigned char>(bytes[ascii]) < 0x80)
            ++ascii;
        if (ascii > i) {
            if (out != nullptr)
                for (std::size_t k = i; k < ascii; ++k)
                    out[count + k - i] = static_cast<wchar_t>(bytes[k]);
            count += ascii - i;
            i = ascii;
            if (i == bytes.size()) break;
        }
        const unsigned char lead = static_cast<unsigned char>(bytes[i]);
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
            put(static_cast<wchar_t>(code));
            i += length;
        } else {
            // Only the first byte is taken; decoding goes on at the next one.
            put(static_cast<wchar_t>(kEscapeBase + lead));
            ++i;
        }
    }
    return count;
}

// Appends the bytes of the text; see BytesFromWide.
void AppendBytesFromWide(std::string& bytes, std::wstring_view text) {
    // The leading run of ASCII, the usual case, byte for unit.
    const std::size_t start = bytes.size();
    bytes.resize(start + text.size());
    char* out = &bytes[start];
    std::size_t ascii = 0;
    while (ascii < text.size() && static_cast<std::uint32_t>(text[ascii]) < 0x80) {
        out[ascii] = static_cast<char>(text[ascii]);
        ++ascii;
    }
    bytes.resize(start + ascii);
    text.remove_prefix(ascii);
    for (const wchar_t unit : text) {
        char32_t code = static_cast<char32_t>(static_cast<std::uint32_t>(unit));
        if (code < 0x80) {
            bytes.push_back(static_cast<char>(code));
            continue;
        }
        if (code >= kEscapeBase + 0x80 && code <= kEscapeBase + 0xFF) {
            bytes.push_back(static_cast<char>(code - kEscapeBase));
            continue;
        }
        if ((code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) code = kReplacement;
        AppendUtf8(bytes, code);
    }
}
} // namespace

std::wstring WideFromBytes(std::string_view bytes) {
    std::wstring text(bytes.size(), L'\0');
    text.resize(DecodeBytes(bytes, &text[0]));
    return text;
}

std::string BytesFromWide(std::wstring_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    AppendBytesFromWide(bytes, text);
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
    explicit operator bool() const { return value >= 0; }
};

int OpenDirectoryAt(int parent, const char* name) {
    return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Calls visit with the name of every entry of an open directory, "." and ".."
// included, in the order the system lists them; false when listing fails.
template <typename Visit> bool ForEachEntry(int dir, Visit visit) {
    // struct linux_dirent64: inode (8 bytes), offset (8), record length (2),
    // type (1), then the name and its terminator.
    constexpr std::size_t kLengthOffset = 16;
    constexpr std::size_t kNameOffset = 19;
    alignas(8) char records[32768];
    for (;;) {
        const long n = ::syscall(SYS_getdents64, dir, records, sizeof records);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        for (long at = 0; at < n;) {
            unsigned short length = 0;
            std::memcpy(&length, records + at + kLengthOffset, sizeof length);
            if (length == 0) return false;
            visit(static_cast<const char*>(records + at + kNameOffset));
            at += length;
        }
    }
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

// Writes the number in decimal after the prefix, with a terminator.
void FormatName(char* out, const char* prefix, std::uint64_t value) {
    const std::size_t length = std::strlen(prefix);
    std::memcpy(out, prefix, length);
    char digits[24];
    std::size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (std::size_t i = 0; i < count; ++i)
        out[length + i] = digits[count - 1 - i];
    out[length + count] = '\0';
}

constexpr std::uint64_t kKernelThreadFlag = 0x00200000; // PF_KTHREAD

// The fields of /proc/PID/stat the layer needs.
struct StatFields {
    std::uint64_t flags = 0;     // field 9
    std::uint64_t startTime = 0; // field 22, clock ticks after boot
};

bool ParseStat(std::string_view text, StatFields& fields) {
    // The command name (field 2) is in parentheses and may hold anything,
    // parentheses and spaces included: the fields resume after the last ')'.
    const std::size_t close = text.rfind(')');
    if (close == std::string_view::npos) return false;
    std::size_t p = close + 1;
    int field = 2;
    bool haveFlags = false;
    while (p < text.size()) {
        while (p < text.size() && text[p] == ' ')
            ++p;
        if (p >= text.size() || text[p] == '\n') break;
        ++field;
        std::uint64_t value = 0;
        while (p < text.size() && text[p] != ' ' && text[p] != '\n') {
            if (text[p] >= '0' && text[p] <= '9')
                value = value * 10 + static_cast<std::uint64_t>(text[p] - '0');
            ++p;
        }
        if (field == 9) {
            fields.flags = value;
            haveFlags = true;
        } else if (field == 22) {
            fields.startTime = value;
            return haveFlags;
        }
    }
    return false;
}

bool ReadStat(int processDir, StatFields& fields) {
    Fd fd(::openat(processDir, "stat", O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    // One read takes the whole line almost always; a longer one is read on.
    char line[1024];
    ssize_t n = 0;
    do {
        n = ::read(fd.value, line, sizeof line);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return false;
    if (static_cast<std::size_t>(n) < sizeof line)
        return ParseStat(std::string_view(line, static_cast<std::size_t>(n)), fields);
    std::string text(line, sizeof line);
    std::string rest;
    if (!ReadAll(fd.value, rest)) return false;
    text += rest;
    return ParseStat(text, fields);
}

int PidfdOpen(Pid pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
}

// One process instance, pinned by its open /proc/PID directory: the
// directory's entries answer for this instance only, even once the pid is
// reused. Shared by a process handle and the handles copied through it.
struct ProcessDir {
    Pid pid = 0;
    Fd dir;
    // When the instance started, from its stat: read once, as it never
    // changes, when the directory is opened or when first asked for.
    mutable std::mutex timeLock;
    mutable bool timeKnown = false;
    mutable std::uint64_t startTime = 0;
};

bool StartTimeOf(const ProcessDir& process, std::uint64_t& startTime) {
    std::lock_guard<std::mutex> guard(process.timeLock);
    if (!process.timeKnown) {
        StatFields fields;
        if (!ReadStat(process.dir.value, fields)) return false;
        process.startTime = fields.startTime;
        process.timeKnown = true;
    }
    startTime = process.startTime;
    return true;
}

// Kernel threads have a /proc directory like processes; their stat flags
// tell them apart.
bool IsUserProcess(int processDir) {
    StatFields fields;
    return ReadStat(processDir, fields) && (fields.flags & kKernelThreadFlag) == 0;
}

// The directory of a user process (kernel threads are none), or nothing.
std::shared_ptr<const ProcessDir> OpenProcessDir(Pid pid) {
    char path[32];
    FormatName(path, "/proc/", pid);
    auto process = std::make_shared<ProcessDir>();
    process->pid = pid;
    process->dir = Fd(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!process->dir) return nullptr;
    StatFields fields;
    if (!ReadStat(process->dir.value, fields) || (fields.flags & kKernelThreadFlag) != 0)
        return nullptr;
    process->startTime = fields.startTime;
    process->timeKnown = true;
    return process;
}

// The directory of an open /proc/PID, taken over as it is.
std::shared_ptr<const ProcessDir> AdoptProcessDir(Pid pid, Fd dir) {
    auto process = std::make_shared<ProcessDir>();
    process->pid = pid;
    process->dir = std::move(dir);
    return process;
}

// Every entry of /proc that names a process, in listing order.
bool ListProcIds(int proc, std::vector<Pid>& pids) {
    return ForEachEntry(proc, [&](const char* name) {
        const Pid pid = ParsePid(name);
        if (pid != 0) pids.push_back(pid);
    });
}

// A scan holds one /proc directory open per process it looks at. It may have
// as many descriptors as the system allows it, and its descriptor table is
// made large enough at once: a table that grows while other threads share it
// first waits for every processor to pass a quiescent state, which can take
// longer than the whole scan. True when two descriptors per process fit.
bool ReserveDescriptors(std::size_t processes) {
    static std::mutex lock;
    static bool raised = false;
    static std::size_t reserved = 0;
    std::lock_guard<std::mutex> guard(lock);
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (!raised && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    raised = true;
    const std::size_t ceiling = limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > INT_MAX
                                    ? static_cast<std::size_t>(INT_MAX)
                                    : static_cast<std::size_t>(limit.rlim_cur);
    const std::size_t room = 2 * processes + 256;
    const std::size_t wanted = std::min(room, ceiling - 1);
    if (wanted <= reserved) return room < ceiling;
    // Taking the highest descriptor wanted sizes the table; it stays so.
    const int highest = static_cast<int>(wanted);
    if (::fcntl(highest, F_GETFD) == -1 && errno == EBADF &&
        ::dup3(STDERR_FILENO, highest, O_CLOEXEC) == highest)
        ::close(highest);
    reserved = wanted;
    return room < ceiling;
}

// ---------------------------------------------------------------------------
// Worker threads

constexpr std::size_t kMaxWorkers = 8;

enum : std::uint8_t { kJobPending, kJobRunning, kJobDone };

// An ordered list of jobs. Workers take the lowest pending job in
// [next, limit); the caller moves that window along as it goes, waits for the
// job it needs, runs it itself when nobody has taken it, and helps with the
// next ones while a worker finishes it.
struct Batch {
    void (*run)(void* owner, std::size_t job) = nullptr;
    void* owner = nullptr;
    std::size_t count = 0;
    // Guarded by the pool's lock.
    std::size_t next = 0;
    std::size_t limit = 0;
    std::size_t running = 0;
    bool active = false;
    // Written under the pool's lock; kJobDone is read without it.
    std::unique_ptr<std::atomic<std::uint8_t>[]> state;
};

struct Pool {
    std::mutex lock;
    std::condition_variable work;     // a job may have become free
    std::condition_variable finished; // a job has finished
    std::vector<Batch*> batches;      // the active ones
    std::size_t workers = 0;
};

std::size_t UsableCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<std::size_t>(count);
    }
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<std::size_t>(online) : 1;
}

bool TakeFrom(Batch& batch, std::size_t& job) {
    const std::size_t end = std::min(batch.limit, batch.count);
    while (batch.next < end &&
           batch.state[batch.next].load(std::memory_order_relaxed) != kJobPending)
        ++batch.next;
    if (batch.next >= end) return false;
    job = batch.next++;
    batch.state[job].store(kJobRunning, std::memory_order_relaxed);
    return true;
}

// Runs a job marked running, outside the lock.
void RunTaken(Pool& pool, std::unique_lock<std::mutex>& lock, Batch& batch, std::size_t job) {
    ++batch.running;
    lock.unlock();
    batch.run(batch.owner, job);
    lock.lock();
    batch.state[job].store(kJobDone, std::memory_order_release);
    --batch.running;
    pool.finished.notify_all();
}

void* WorkerMain(void* argument) {
    Pool& pool = *static_cast<Pool*>(argument);
    std::unique_lock<std::mutex> lock(pool.lock);
    for (;;) {
        bool ran = false;
        for (Batch* batch : pool.batches) {
            std::size_t job = 0;
            if (TakeFrom(*batch, job)) {
                RunTaken(pool, lock, *batch, job);
                ran = true;
                break; // the list may have changed meanwhile
            }
        }
        if (!ran) pool.work.wait(lock);
    }
    return nullptr;
}

// One worker fewer than the usable processors, the caller being the last.
// The pool and its threads live as long as the process: the threads wait
// idle between scans and end with it.
Pool& ThePool() {
    static Pool* const pool = [] {
        Pool* created = new Pool;
        const std::size_t wanted = std::min(UsableCpus() - 1, kMaxWorkers);
        for (std::size_t i = 0; i < wanted; ++i) {
            pthread_attr_t attributes;
            if (::pthread_attr_init(&attributes) != 0) break;
            ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
            pthread_t thread;
            const int rc = ::pthread_create(&thread, &attributes, WorkerMain, created);
            ::pthread_attr_destroy(&attributes);
            if (rc != 0) break;
            ++created->workers;
        }
        return created;
    }();
    return *pool;
}

// How many processes the module pass lets the workers read ahead.
std::size_t ProcessesAhead() {
    return 2 + 2 * ThePool().workers;
}

void Activate(Batch& batch, std::size_t count, void (*run)(void*, std::size_t), void* owner) {
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> guard(pool.lock);
    batch.run = run;
    batch.owner = owner;
    batch.count = count;
    batch.next = 0;
    batch.limit = 0;
    batch.running = 0;
    batch.state.reset(new std::atomic<std::uint8_t>[count]);
    for (std::size_t i = 0; i < count; ++i)
        batch.state[i].store(kJobPending, std::memory_order_relaxed);
    batch.active = true;
    pool.batches.push_back(&batch);
}

// Takes the batch from the workers, once none of them runs one of its jobs.
void Deactivate(Batch& batch) {
    Pool& pool = ThePool();
    std::unique_lock<std::mutex> lock(pool.lock);
    if (!batch.active) return;
    pool.batches.erase(std::find(pool.batches.begin(), pool.batches.end(), &batch));
    batch.active = false;
    while (batch.running > 0)
        pool.finished.wait(lock);
}

// Lets the workers take the jobs in [from, to); those below from are left.
void Window(Batch& batch, std::size_t from, std::size_t to) {
    Pool& pool = ThePool();
    std::size_t added = 0;
    {
        std::lock_guard<std::mutex> guard(pool.lock);
        batch.next = std::max(batch.next, from);
        to = std::min(to, batch.count);
        if (to > batch.limit) {
            added = to - std::max(batch.limit, batch.next);
            batch.limit = to;
        }
    }
    if (added >= pool.workers)
        pool.work.notify_all();
    else
        for (std::size_t i = 0; i < added; ++i)
            pool.work.notify_one();
}

bool IsDone(const Batch& batch, std::size_t job) {
    return batch.state[job].load(std::memory_order_acquire) == kJobDone;
}

// Returns once the job has run, running it here when nobody has taken it.
void Await(Batch& batch, std::size_t job) {
    if (IsDone(batch, job)) return;
    Pool& pool = ThePool();
    std::unique_lock<std::mutex> lock(pool.lock);
    for (;;) {
        const std::uint8_t state = batch.state[job].load(std::memory_order_relaxed);
        if (state == kJobDone) return;
        if (state == kJobPending) {
            batch.state[job].store(kJobRunning, std::memory_order_relaxed);
            RunTaken(pool, lock, batch, job);
            return;
        }
        std::size_t other = 0;
        if (TakeFrom(batch, other))
            RunTaken(pool, lock, batch, other);
        else
            pool.finished.wait(lock);
    }
}

// Runs every job of the batch, on the workers and here, and returns when all
// have run.
void RunAll(Batch& batch, std::size_t count, void (*run)(void*, std::size_t), void* owner) {
    Activate(batch, count, run, owner);
    Window(batch, 0, count);
    Pool& pool = ThePool();
    {
        std::unique_lock<std::mutex> lock(pool.lock);
        for (;;) {
            std::size_t job = 0;
            if (TakeFrom(batch, job))
                RunTaken(pool, lock, batch, job);
            else if (batch.running > 0)
                pool.finished.wait(lock);
            else
                break;
        }
    }
    Deactivate(batch);
}

// ---------------------------------------------------------------------------
// The handle table

// The handle values of a process's current and root directories in the
// snapshot: above every descriptor number.
constexpr std::uint64_t kCwdHandleValue = (std::uint64_t{1} << 40) | 1;
constexpr std::uint64_t kRootHandleValue = (std::uint64_t{1} << 40) | 2;

constexpr Handle kCurrentProcessHandle = ~Handle{0};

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
    // Process opened through the handle walk of that generation, at that
    // place in it.
    bool walkBound = false;
    std::uint32_t walkGeneration = 0;
    std::uint32_t walkProcess = 0;

    std::mutex lock; // guards the caches below
    bool linkRead = false;
    bool linkValid = false;
    std::wstring link;                 // what the file's link reads
    bool modulesReadAhead = false;     // modules holds a listing not handed out yet
    std::vector<std::wstring> modules; // from the last module enumeration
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
            char self[48];
            FormatName(self, "/proc/self/fd/", static_cast<std::uint64_t>(entry.file.value));
            entry.linkValid = ReadLinkAt(AT_FDCWD, self, bytes);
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
std::uint32_t CopyOut(std::wstring_view text, wchar_t* buffer, std::uint32_t length) {
    const std::uint64_t needed = static_cast<std::uint64_t>(text.size()) + 1;
    if (needed > UINT32_MAX) return 0;
    if (buffer == nullptr || length < needed) return static_cast<std::uint32_t>(needed);
    text.copy(buffer, text.size());
    buffer[text.size()] = L'\0';
    return static_cast<std::uint32_t>(text.size());
}

// Whether the text begins with the ASCII prefix.
template <typename Unit> bool StartsWith(std::basic_string_view<Unit> text, const char* prefix) {
    const std::size_t length = std::strlen(prefix);
    if (text.size() < length) return false;
    for (std::size_t i = 0; i < length; ++i)
        if (text[i] != static_cast<Unit>(prefix[i])) return false;
    return true;
}

// What kind of file a descriptor's link names. Sockets, pipes and anonymous
// inodes (event, timer, pid and namespace descriptors among them, some of
// which stat as regular files) read back as "kind:[...]", never as a path;
// for a path the type of the file decides.
template <typename Unit>
bool TypeFromLinkAlone(std::basic_string_view<Unit> link, std::uint32_t& type) {
    if (!link.empty() && link[0] == static_cast<Unit>('/')) return false;
    type =
        StartsWith(link, "socket:") || StartsWith(link, "pipe:") ? kFileTypePipe : kFileTypeUnknown;
    return true;
}

// CopyOut of a name kept as bytes that decode to that many units.
std::uint32_t CopyOutBytes(std::string_view bytes, std::size_t units, wchar_t* buffer,
                           std::uint32_t length) {
    const std::uint64_t needed = static_cast<std::uint64_t>(units) + 1;
    if (needed > UINT32_MAX) return 0;
    if (buffer == nullptr || length < needed) return static_cast<std::uint32_t>(needed);
    DecodeBytes(bytes, buffer);
    buffer[units] = L'\0';
    return static_cast<std::uint32_t>(units);
}

std::uint32_t TypeFromMode(mode_t mode) {
    if (S_ISREG(mode) || S_ISDIR(mode)) return kFileTypeDisk;
    if (S_ISCHR(mode) || S_ISBLK(mode)) return kFileTypeChar;
    if (S_ISFIFO(mode) || S_ISSOCK(mode)) return kFileTypePipe;
    return kFileTypeUnknown;
}

std::uint32_t TypeAt(int dir, const char* name) {
    struct stat info {};
    return ::fstatat(dir, name, &info, 0) == 0 ? TypeFromMode(info.st_mode) : kFileTypeUnknown;
}

// The name of a snapshot value in a process's directory ("cwd", "root",
// "fd/N"), or in its fd directory (just "N" for a descriptor); false for a
// value that names nothing.
bool ValueName(std::uint64_t value, bool inFdDir, char* name) {
    if (value == kCwdHandleValue) {
        std::strcpy(name, "cwd");
    } else if (value == kRootHandleValue) {
        std::strcpy(name, "root");
    } else if (value <= static_cast<std::uint64_t>(INT_MAX)) {
        FormatName(name, inFdDir ? "" : "fd/", value);
    } else {
        return false;
    }
    return true;
}

bool IsDescriptorValue(std::uint64_t value) {
    return value != kCwdHandleValue && value != kRootHandleValue;
}

// ---------------------------------------------------------------------------
// The handle snapshot

// One process's handle values in a snapshot, in listing order.
// One process's handle values in a snapshot, in listing order, and the
// directories the listing opened, when they are kept for the walk.
struct ProcessHandles {
    Pid pid = 0;
    std::vector<std::uint64_t> values;
    std::shared_ptr<const ProcessDir> dir;
    Fd fds;
};

void ListProcessHandles(int proc, bool keepOpen, ProcessHandles& out) {
    char name[16];
    FormatName(name, "", out.pid);
    Fd dir(OpenDirectoryAt(proc, name));
    if (!dir) return;
    Fd fds(OpenDirectoryAt(dir.value, "fd"));
    const bool listed = static_cast<bool>(fds);
    if (listed) {
        ForEachEntry(fds.value, [&](const char* item) {
            if (item[0] >= '0' && item[0] <= '9')
                out.values.push_back(std::strtoull(item, nullptr, 10));
        });
    }
    // Kernel threads hold no descriptors: only a process without any is
    // looked at more closely.
    if (out.values.empty() && !IsUserProcess(dir.value)) return;
    // A process whose descriptors cannot be listed still shows the
    // directories it stands in, when they can be read.
    std::string ignored;
    if (listed || ReadLinkAt(dir.value, "cwd", ignored)) out.values.push_back(kCwdHandleValue);
    if (listed || ReadLinkAt(dir.value, "root", ignored)) out.values.push_back(kRootHandleValue);
    if (keepOpen && listed) {
        out.dir = AdoptProcessDir(out.pid, std::move(dir));
        out.fds = std::move(fds);
    }
}

struct Listing {
    int proc = -1;
    bool keepOpen = false;
    std::vector<ProcessHandles> processes;
};

void RunListingJob(void* owner, std::size_t job) {
    Listing& listing = *static_cast<Listing*>(owner);
    ListProcessHandles(listing.proc, listing.keepOpen, listing.processes[job]);
}

// Every process's handles, listed by the workers in parallel and kept in the
// order of /proc.
std::vector<ProcessHandles> SnapshotHandles() {
    Listing listing;
    Fd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!proc) return {};
    listing.proc = proc.value;
    std::vector<Pid> pids;
    ListProcIds(proc.value, pids); // a listing cut short keeps what it found
    listing.keepOpen = ReserveDescriptors(pids.size());
    listing.processes.resize(pids.size());
    for (std::size_t i = 0; i < pids.size(); ++i)
        listing.processes[i].pid = pids[i];
    Batch batch;
    RunAll(batch, pids.size(), RunListingJob, &listing);
    return std::move(listing.processes);
}

void PutU64(std::uint8_t* at, std::uint64_t value) {
    for (int i = 0; i < 8; ++i)
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// ---------------------------------------------------------------------------
// The handle walk: descriptor names read ahead
//
// A snapshot is followed by a walk over its entries: the process handle of
// each process in turn (OpenProcess with the right to copy handles), then for
// each of its handle values a copy, its name, and for the names that matter
// its type. The processes' handle values are cut into chunks; workers read the
// chunks a little ahead of the chunk the walk is at, and the walk's calls are
// answered from them. A copy made through such a process handle carries its
// place in the walk in its value and holds nothing open. What is read ahead
// is let go as soon as the walk has passed it; the walk itself ends when the
// last process handle opened on it is closed, or with the next snapshot.

constexpr std::size_t kChunkEntries = 128;
constexpr std::size_t kNowhere = ~std::size_t{0};

// A copy handle of the walk: the top bit, the walk's generation (11 bits),
// the process's place in the walk (22 bits), the value's place in the
// process (30 bits). Table handles are small multiples of four.
static_assert(sizeof(Handle) == 8, "a copy's place needs 64 bits");
constexpr Handle kWalkCopyBit = Handle{1} << 63;
constexpr unsigned kGenerationShift = 52;
constexpr unsigned kProcessShift = 30;
constexpr std::uint64_t kGenerationMask = 0x7FF;
constexpr std::uint64_t kProcessMask = 0x3FFFFF;
constexpr std::uint64_t kPlaceMask = 0x3FFFFFFF;

// What was read for one handle value.
struct Link {
    std::uint32_t offset = 0; // of its name's bytes in the chunk's text
    std::uint32_t length = 0;
    std::uint32_t units = 0; // what the name decodes to
    bool valid = false;      // the name could be read
    bool typed = false;      // the type was read with it
    std::uint32_t type = kFileTypeUnknown;
};

struct WalkChunk {
    std::uint32_t process = 0;
    std::uint32_t begin = 0; // places in the process's values
    std::uint32_t end = 0;
    bool released = false; // what was read has been let go
    std::string text;      // the names, as the system gave them
    std::vector<Link> links;
};

struct WalkProcess {
    Pid pid = 0;
    std::vector<std::uint64_t> values;
    std::size_t firstChunk = 0;
    std::size_t chunkCount = 0;
    std::size_t cursor = 0; // where the walk's next value is looked for first

    std::mutex openLock; // guards the members below
    bool opened = false;
    std::shared_ptr<const ProcessDir> dir; // empty: cannot be opened to copy from
    Fd fds;                                // its fd directory, while chunks still read it
    std::size_t chunksLeft = 0;
    // The identity, read ahead for a process that holds a name of interest.
    bool identityRead = false;
    bool imageValid = false;
    std::string image;
    bool uidValid = false;
    uid_t uid = 0;
};

struct HandleWalk {
    std::mutex lock; // the walk's side: everything but what the workers write
    bool live = false;
    std::uint32_t generation = 0;
    std::vector<std::unique_ptr<WalkProcess>> processes;
    std::unordered_map<Pid, std::uint32_t> byPid;
    std::vector<WalkChunk> chunks;
    std::vector<std::size_t> chunkStarts; // each chunk's first entry, counted over all
    Batch batch;
    std::size_t position = kNowhere; // the chunk the walk is at
    std::size_t releasedBelow = 0;
    std::unordered_map<Handle, std::uint32_t> bound; // open process handles of this walk
    Handle lastHandle = 0;
    std::uint32_t lastProcess = 0;
    std::string scratch; // a name read on the spot
    // The walk asks for the types of the names that match its target only,
    // and those all begin alike: with a file target the whole name, with a
    // folder the folder. The common beginning of all names whose type was
    // asked is kept here (set once, then only shortened); workers read the
    // type of every name that begins so, and the identity of its process,
    // which the walk asks for next.
    std::unique_ptr<char[]> typedPrefix;
    std::atomic<std::size_t> typedPrefixLength{kNowhere};
};

bool BeginsAsTyped(const HandleWalk& walk, std::string_view name) {
    const std::size_t length = walk.typedPrefixLength.load(std::memory_order_acquire);
    return length != kNowhere && name.size() >= length &&
           std::memcmp(name.data(), walk.typedPrefix.get(), length) == 0;
}

// With the walk's lock held, from the walk's side.
void NoteTypedName(HandleWalk& walk, std::string_view name) {
    const std::size_t length = walk.typedPrefixLength.load(std::memory_order_relaxed);
    if (length == kNowhere) {
        walk.typedPrefix.reset(new char[name.size() + 1]);
        std::memcpy(walk.typedPrefix.get(), name.data(), name.size());
        walk.typedPrefixLength.store(name.size(), std::memory_order_release);
        return;
    }
    std::size_t common = 0;
    while (common < length && common < name.size() && walk.typedPrefix[common] == name[common])
        ++common;
    if (common < length) walk.typedPrefixLength.store(common, std::memory_order_release);
}

bool RealUid(int processDir, uid_t& uid);

void ReadIdentityAhead(WalkProcess& process) {
    {
        std::lock_guard<std::mutex> guard(process.openLock);
        if (process.identityRead || !process.dir) return;
        process.identityRead = true;
    }
    const ProcessDir& dir = *process.dir;
    std::string image;
    const bool imageValid = ReadLinkAt(dir.dir.value, "exe", image);
    uid_t uid = 0;
    const bool uidValid = RealUid(dir.dir.value, uid);
    std::uint64_t startTime = 0;
    StartTimeOf(dir, startTime);
    std::lock_guard<std::mutex> guard(process.openLock);
    process.image = std::move(image);
    process.imageValid = imageValid;
    process.uid = uid;
    process.uidValid = uidValid;
}

// Lives as long as the process, like the workers that may be reading for it.
HandleWalk& Walk() {
    static HandleWalk* const walk = new HandleWalk;
    return *walk;
}

// Opens the process for reading its descriptors, once.
void OpenForCopies(WalkProcess& process) {
    std::lock_guard<std::mutex> guard(process.openLock);
    if (process.opened) return;
    process.opened = true;
    std::shared_ptr<const ProcessDir> dir = OpenProcessDir(process.pid);
    if (!dir) return;
    Fd fds(OpenDirectoryAt(dir->dir.value, "fd"));
    if (!fds) return;
    process.dir = std::move(dir);
    process.fds = std::move(fds);
}

void RunWalkJob(void* owner, std::size_t index) {
    HandleWalk& walk = *static_cast<HandleWalk*>(owner);
    WalkChunk& chunk = walk.chunks[index];
    WalkProcess& process = *walk.processes[chunk.process];
    OpenForCopies(process);
    int dir = -1;
    int fds = -1;
    {
        std::lock_guard<std::mutex> guard(process.openLock);
        if (process.dir) {
            dir = process.dir->dir.value;
            fds = process.fds.value;
        }
    }
    chunk.links.assign(chunk.end - chunk.begin, Link{});
    bool ofInterest = false;
    if (dir >= 0) {
        chunk.text.reserve(static_cast<std::size_t>(chunk.end - chunk.begin) * 64);
        char target[4096];
        std::string longTarget;
        for (std::uint32_t place = chunk.begin; place < chunk.end; ++place) {
            const std::uint64_t value = process.values[place];
            char name[32];
            if (!ValueName(value, true, name)) continue;
            const int base = IsDescriptorValue(value) ? fds : dir;
            const ssize_t n = ::readlinkat(base, name, target, sizeof target);
            if (n < 0) continue;
            std::string_view bytes(target, static_cast<std::size_t>(n));
            if (static_cast<std::size_t>(n) == sizeof target) {
                if (!ReadLinkAt(base, name, longTarget)) continue;
                bytes = longTarget;
            }
            Link& link = chunk.links[place - chunk.begin];
            link.offset = static_cast<std::uint32_t>(chunk.text.size());
            link.length = static_cast<std::uint32_t>(bytes.size());
            link.units = static_cast<std::uint32_t>(DecodeBytes(bytes, nullptr));
            chunk.text.append(bytes.data(), bytes.size());
            link.valid = true;
            if (!bytes.empty() && bytes[0] == '/' && BeginsAsTyped(walk, bytes)) {
                link.typed = true;
                link.type = TypeAt(base, name);
                ofInterest = true;
            }
        }
    }
    if (ofInterest) ReadIdentityAhead(process);
    std::lock_guard<std::mutex> guard(process.openLock);
    if (--process.chunksLeft == 0) process.fds.Reset();
}

void ReleaseChunk(HandleWalk& walk, std::size_t index) {
    WalkChunk& chunk = walk.chunks[index];
    if (chunk.released || !IsDone(walk.batch, index)) return;
    chunk.released = true;
    std::string().swap(chunk.text);
    std::vector<Link>().swap(chunk.links);
}

// How many entries the workers may read ahead of the walk. Until the walk has
// asked for a type, it is not known which names will want theirs: the
// workers keep closer.
std::size_t EntriesAhead(const HandleWalk& walk) {
    const std::size_t full = 256 * (1 + ThePool().workers);
    return walk.typedPrefixLength.load(std::memory_order_relaxed) == kNowhere ? full / 4 : full;
}

// The walk has come to the chunk: what lies behind is let go, and the
// workers may read a few chunks further.
void MoveWalkTo(HandleWalk& walk, std::size_t index) {
    for (std::size_t i = walk.releasedBelow; i < index; ++i)
        ReleaseChunk(walk, i);
    walk.releasedBelow = std::max(walk.releasedBelow, index);
    walk.position = index;
    const std::size_t until = walk.chunkStarts[index] + EntriesAhead(walk);
    const std::size_t end = static_cast<std::size_t>(
        std::upper_bound(walk.chunkStarts.begin() + static_cast<std::ptrdiff_t>(index),
                         walk.chunkStarts.end(), until) -
        walk.chunkStarts.begin());
    Window(walk.batch, index, std::max(end, index + 2));
}

void EndWalk(HandleWalk& walk) {
    if (!walk.live) return;
    Deactivate(walk.batch);
    walk.live = false;
    ++walk.generation;
    walk.processes.clear();
    walk.byPid.clear();
    walk.chunks.clear();
    walk.chunkStarts.clear();
    walk.bound.clear();
    walk.lastHandle = 0;
    walk.position = kNowhere;
    walk.releasedBelow = 0;
    std::string().swap(walk.scratch);
    walk.typedPrefixLength.store(kNowhere, std::memory_order_relaxed);
    walk.typedPrefix.reset();
}

void StartWalk(std::vector<ProcessHandles>&& snapshot) {
    HandleWalk& walk = Walk();
    std::lock_guard<std::mutex> guard(walk.lock);
    EndWalk(walk);
    for (ProcessHandles& item : snapshot) {
        if (item.values.empty() || walk.processes.size() > kProcessMask) continue;
        auto process = std::make_unique<WalkProcess>();
        process->pid = item.pid;
        process->values = std::move(item.values);
        process->firstChunk = walk.chunks.size();
        const std::size_t count = std::min<std::size_t>(process->values.size(), kPlaceMask);
        for (std::size_t begin = 0; begin < count; begin += kChunkEntries) {
            WalkChunk chunk;
            walk.chunkStarts.push_back(walk.chunks.empty()
                                           ? 0
                                           : walk.chunkStarts.back() + (walk.chunks.back().end -
                                                                        walk.chunks.back().begin));
            chunk.process = static_cast<std::uint32_t>(walk.processes.size());
            chunk.begin = static_cast<std::uint32_t>(begin);
            chunk.end = static_cast<std::uint32_t>(std::min(count, begin + kChunkEntries));
            walk.chunks.push_back(std::move(chunk));
        }
        process->chunkCount = walk.chunks.size() - process->firstChunk;
        process->chunksLeft = process->chunkCount;
        if (item.dir) {
            // Opened while listing: the walk reads through the same instance.
            process->opened = true;
            process->dir = std::move(item.dir);
            process->fds = std::move(item.fds);
        }
        walk.byPid.emplace(item.pid, static_cast<std::uint32_t>(walk.processes.size()));
        walk.processes.push_back(std::move(process));
    }
    Activate(walk.batch, walk.chunks.size(), RunWalkJob, &walk);
    walk.live = true;
    ++walk.generation;
}

// The image or the real uid of a process handle of the walk, as read ahead;
// false when nothing was.
bool IdentityFromWalk(const Entry& entry, std::string* image, uid_t* uid) {
    if (!entry.walkBound) return false;
    HandleWalk& walk = Walk();
    std::lock_guard<std::mutex> guard(walk.lock);
    if (!walk.live || walk.generation != entry.walkGeneration ||
        entry.walkProcess >= walk.processes.size())
        return false;
    WalkProcess& process = *walk.processes[entry.walkProcess];
    std::lock_guard<std::mutex> openGuard(process.openLock);
    if (!process.identityRead) return false;
    if (image != nullptr) {
        if (!process.imageValid) return false;
        *image = process.image;
    }
    if (uid != nullptr) {
        if (!process.uidValid) return false;
        *uid = process.uid;
    }
    return true;
}

// OpenProcess for copying handles, from the walk: true when the walk knows
// the pid, with the handle (0 when the process cannot be opened).
bool OpenFromWalk(Pid pid, std::uint32_t access, Handle& handle) {
    HandleWalk& walk = Walk();
    std::lock_guard<std::mutex> guard(walk.lock);
    if (!walk.live) return false;
    const auto found = walk.byPid.find(pid);
    if (found == walk.byPid.end()) return false;
    const std::uint32_t place = found->second;
    WalkProcess& process = *walk.processes[place];
    const std::size_t first = process.firstChunk;
    if (walk.position == kNowhere || first > walk.position) MoveWalkTo(walk, first);
    if (first == walk.position) Await(walk.batch, first); // opens it, reads its first names
    OpenForCopies(process);
    std::shared_ptr<const ProcessDir> dir;
    {
        std::lock_guard<std::mutex> openGuard(process.openLock);
        dir = process.dir;
    }
    handle = 0;
    if (!dir) return true;
    auto entry = std::make_shared<Entry>();
    entry->kind = EntryKind::Process;
    entry->access = access;
    entry->process = std::move(dir);
    entry->walkBound = true;
    entry->walkGeneration = walk.generation;
    entry->walkProcess = place;
    handle = Insert(std::move(entry));
    walk.bound.emplace(handle, place);
    walk.lastHandle = handle;
    walk.lastProcess = place;
    return true;
}

void UnbindFromWalk(Handle handle, std::uint32_t generation) {
    HandleWalk& walk = Walk();
    std::lock_guard<std::mutex> guard(walk.lock);
    if (!walk.live || walk.generation != generation) return;
    walk.bound.erase(handle);
    if (walk.lastHandle == handle) walk.lastHandle = 0;
    if (walk.bound.empty()) EndWalk(walk);
}

// DuplicateHandle from a process handle of the walk, for a value of the
// snapshot: true with the copy; false when the walk does not know them.
bool CopyFromWalk(Handle sourceProcess, std::uint64_t value, Handle& copy) {
    HandleWalk& walk = Walk();
    std::lock_guard<std::mutex> guard(walk.lock);
    if (!walk.live) return false;
    std::uint32_t place = 0;
    if (sourceProcess != 0 && sourceProcess == walk.lastHandle) {
        place = walk.lastProcess;
    } else {
        const auto found = walk.bound.find(sourceProcess);
        if (found == walk.bound.end()) return false;
        place = found->second;
        walk.lastHandle = sourceProcess;
        walk.lastProcess = place;
    }
    WalkProcess& process = *walk.processes[place];
    std::size_t at = process.cursor;
    if (at >= process.values.size() || process.values[at] != value) {
        const auto found = std::find(process.values.begin(), process.values.end(), value);
        if (found == process.values.end()) return false;
        at = static_cast<std::size_t>(found - process.values.begin());
    }
    if (at >= kPlaceMask) return false;
    process.cursor = at + 1;
    const std::size_t chunk = process.firstChunk + at / kChunkEntries;
    if (walk.position == kNowhere || chunk > walk.position) MoveWalkTo(walk, chunk);
    if (chunk == walk.position) Await(walk.batch, chunk);
    copy = kWalkCopyBit | ((walk.generation & kGenerationMask) << kGenerationShift) |
           (static_cast<Handle>(place) << kProcessShift) | static_cast<Handle>(at);
    return true;
}

bool IsWalkCopy(Handle handle) {
    return (handle & kWalkCopyBit) != 0 && handle != kCurrentProcessHandle;
}

// What a copy of the walk names, read ahead or read now; false when the copy
// is of an ended walk or its name cannot be read. With the walk's lock held.
bool WalkCopyName(HandleWalk& walk, Handle copy, std::string_view& name, std::size_t& units,
                  const Link*& known, WalkProcess*& owner, std::uint64_t& value) {
    known = nullptr;
    if (!walk.live ||
        ((copy >> kGenerationShift) & kGenerationMask) != (walk.generation & kGenerationMask))
        return false;
    const std::size_t place = (copy >> kProcessShift) & kProcessMask;
    const std::size_t at = copy & kPlaceMask;
    if (place >= walk.processes.size()) return false;
    WalkProcess& process = *walk.processes[place];
    if (at >= process.values.size()) return false;
    owner = &process;
    value = process.values[at];
    const std::size_t index = process.firstChunk + at / kChunkEntries;
    if (index >= process.firstChunk + process.chunkCount) return false;
    if (IsDone(walk.batch, index) && !walk.chunks[index].released) {
        const WalkChunk& chunk = walk.chunks[index];
        const Link& link = chunk.links[at - chunk.begin];
        if (!link.valid) return false;
        name = std::string_view(chunk.text).substr(link.offset, link.length);
        units = link.units;
        known = &link;
        return true;
    }
    // Let go already, or never read: read it now.
    OpenForCopies(process);
    if (!process.dir) return false;
    char linkName[32];
    if (!ValueName(value, false, linkName) ||
        !ReadLinkAt(process.dir->dir.value, linkName, walk.scratch))
        return false;
    name = walk.scratch;
    units = DecodeBytes(name, nullptr);
    return true;
}

std::uint32_t WalkCopyType(Handle copy) {
    HandleWalk& walk = Walk();
    std::lock_guard<std::mutex> guard(walk.lock);
    std::string_view name;
    std::size_t units = 0;
    const Link* known = nullptr;
    WalkProcess* process = nullptr;
    std::uint64_t value = 0;
    if (!WalkCopyName(walk, copy, name, units, known, process, value)) return kFileTypeUnknown;
    std::uint32_t type = kFileTypeUnknown;
    if (TypeFromLinkAlone(name, type)) return type;
    NoteTypedName(walk, name);
    if (known != nullptr && known->typed) return known->type;
    char linkName[32];
    if (!process->dir || !ValueName(value, false, linkName)) return kFileTypeUnknown;
    return TypeAt(process->dir->dir.value, linkName);
}

std::uint32_t WalkCopyPath(Handle copy, wchar_t* buffer, std::uint32_t length) {
    HandleWalk& walk = Walk();
    std::lock_guard<std::mutex> guard(walk.lock);
    std::string_view name;
    std::size_t units = 0;
    const Link* known = nullptr;
    WalkProcess* process = nullptr;
    std::uint64_t value = 0;
    if (!WalkCopyName(walk, copy, name, units, known, process, value) || name.empty()) return 0;
    return CopyOutBytes(name, units, buffer, length);
}

// ---------------------------------------------------------------------------
// Modules

// The distinct file-backed paths of a maps listing, in first-seen order.
std::vector<std::wstring> MappedFiles(const std::string& maps) {
    std::vector<std::wstring> paths;
    std::unordered_set<std::string> seen;
    std::size_t lineStart = 0;
    while (lineStart < maps.size()) {
        std::size_t lineEnd = maps.find('\n', lineStart);
        if (lineEnd == std::string::npos) lineEnd = maps.size();
        // address perms offset dev inode, then the path after blanks.
        std::size_t p = lineStart;
        std::string_view inode;
        for (int field = 0; field < 5 && p < lineEnd; ++field) {
            while (p < lineEnd && maps[p] == ' ')
                ++p;
            const std::size_t start = p;
            while (p < lineEnd && maps[p] != ' ')
                ++p;
            if (field == 4) inode = std::string_view(maps).substr(start, p - start);
        }
        while (p < lineEnd && maps[p] == ' ')
            ++p;
        if (inode != "0" && !inode.empty() && p < lineEnd && maps[p] == '/') {
            std::string path;
            path.reserve(lineEnd - p);
            for (std::size_t i = p; i < lineEnd; ++i) {
                // The kernel writes a newline inside a name as \012.
                if (maps[i] == '\\' && i + 4 <= lineEnd && maps.compare(i, 4, "\\012") == 0) {
                    path.push_back('\n');
                    i += 3;
                } else {
                    path.push_back(maps[i]);
                }
            }
            if (seen.insert(path).second) paths.push_back(WideFromBytes(path));
        }
        lineStart = lineEnd + 1;
    }
    return paths;
}

// The module pass: after its handle walk, the scan opens every process listed
// by K32EnumProcesses for its modules, in the listing's order. Workers open
// the next few of them and read their maps ahead.

struct ModuleJob {
    Pid pid = 0;
    bool ok = false;    // opened, and its maps read
    bool taken = false; // handed to a process handle, or let go
    std::shared_ptr<const ProcessDir> dir;
    Fd maps;
    std::vector<std::wstring> modules;
};

struct ModulePass {
    std::mutex lock; // the caller's side
    bool live = false;
    std::vector<ModuleJob> jobs;
    std::unordered_map<Pid, std::size_t> byPid;
    Batch batch;
    std::size_t position = kNowhere;
    std::size_t releasedBelow = 0;
};

ModulePass& Modules() {
    static ModulePass* const pass = new ModulePass;
    return *pass;
}

void RunModuleJob(void* owner, std::size_t index) {
    ModuleJob& job = static_cast<ModulePass*>(owner)->jobs[index];
    std::shared_ptr<const ProcessDir> dir = job.dir ? std::move(job.dir) : OpenProcessDir(job.pid);
    if (!dir) return;
    Fd maps(::openat(dir->dir.value, "maps", O_RDONLY | O_CLOEXEC));
    std::string text;
    if (!maps || !ReadAll(maps.value, text)) return;
    job.modules = MappedFiles(text);
    job.dir = std::move(dir);
    job.maps = std::move(maps);
    job.ok = true;
}

void ReleaseModuleJob(ModulePass& pass, std::size_t index) {
    ModuleJob& job = pass.jobs[index];
    if (job.taken || !IsDone(pass.batch, index)) return;
    job.taken = true;
    job.dir.reset();
    job.maps.Reset();
    std::vector<std::wstring>().swap(job.modules);
}

void EndModulePass(ModulePass& pass) {
    if (!pass.live) return;
    Deactivate(pass.batch);
    pass.live = false;
    pass.jobs.clear();
    pass.byPid.clear();
    pass.position = kNowhere;
    pass.releasedBelow = 0;
}

// The pass over the listed processes, with the directories already open.
void StartModulePass(std::vector<ModuleJob>&& jobs) {
    ModulePass& pass = Modules();
    std::lock_guard<std::mutex> guard(pass.lock);
    EndModulePass(pass);
    pass.jobs = std::move(jobs);
    const std::size_t count = pass.jobs.size();
    for (std::size_t i = 0; i < count; ++i)
        pass.byPid.emplace(pass.jobs[i].pid, i);
    Activate(pass.batch, count, RunModuleJob, &pass);
    pass.live = true;
}

// OpenProcess for reading modules, from the pass: true when the pass knows
// the pid, with the handle (0 when the process cannot be opened).
bool OpenFromModulePass(Pid pid, std::uint32_t access, Handle& handle) {
    ModulePass& pass = Modules();
    std::lock_guard<std::mutex> guard(pass.lock);
    if (!pass.live) return false;
    const auto found = pass.byPid.find(pid);
    if (found == pass.byPid.end()) return false;
    const std::size_t index = found->second;
    if (pass.position == kNowhere || index > pass.position) {
        for (std::size_t i = pass.releasedBelow; i < index; ++i)
            ReleaseModuleJob(pass, i);
        pass.releasedBelow = std::max(pass.releasedBelow, index);
        pass.position = index;
        Window(pass.batch, index + 1, index + 1 + ProcessesAhead());
    }
    if (index == pass.position) Await(pass.batch, index);
    ModuleJob& job = pass.jobs[index];
    if (job.taken || !IsDone(pass.batch, index)) return false;
    job.taken = true;
    handle = 0;
    if (job.ok) {
        auto entry = std::make_shared<Entry>();
        entry->kind = EntryKind::Process;
        entry->access = access;
        entry->process = std::move(job.dir);
        entry->maps = std::move(job.maps);
        entry->modules = std::move(job.modules);
        entry->modulesReadAhead = true;
        handle = Insert(std::move(entry));
    }
    if (index + 1 == pass.jobs.size()) EndModulePass(pass);
    return true;
}

// Sorts out kernel threads, sixteen pids to a job.
constexpr std::size_t kPidsPerJob = 16;

struct Classification {
    int proc = -1;
    bool keepOpen = false;
    std::vector<Pid> pids;
    std::vector<std::uint8_t> isUser;
    std::vector<std::shared_ptr<const ProcessDir>> dirs; // kept for the module pass
};

void RunClassifyJob(void* owner, std::size_t job) {
    Classification& work = *static_cast<Classification*>(owner);
    const std::size_t end = std::min(work.pids.size(), (job + 1) * kPidsPerJob);
    for (std::size_t i = job * kPidsPerJob; i < end; ++i) {
        char name[16];
        FormatName(name, "", work.pids[i]);
        Fd dir(OpenDirectoryAt(work.proc, name));
        if (!dir) continue;
        // Only processes have an image; a link that cannot be read (no
        // right to, a process ending) leaves it to the stat flags.
        char image[1];
        work.isUser[i] =
            ::readlinkat(dir.value, "exe", image, sizeof image) >= 0 || IsUserProcess(dir.value);
        if (work.isUser[i] && work.keepOpen)
            work.dirs[i] = AdoptProcessDir(work.pids[i], std::move(dir));
    }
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

// The length of a terminated path, and whether LexicalPath would give it
// back unchanged: absolute, no empty element but a trailing one, no "." or
// ".." element. Most paths read from the system are so, and pass without
// being taken apart.
std::size_t ScanPath(const wchar_t* path, bool& normal) {
    normal = path[0] == L'/';
    if (!normal) return std::wcslen(path);
    std::size_t start = 1;
    for (std::size_t i = 1;; ++i) {
        const wchar_t unit = path[i];
        if (unit != L'\0' && unit != L'/') continue;
        const std::size_t length = i - start;
        if (length == 0
                ? unit != L'\0'
                : path[start] == L'.' && (length == 1 || (length == 2 && path[start + 1] == L'.')))
            normal = false;
        if (unit == L'\0') return i;
        start = i + 1;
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

bool LookUpAccountName(uid_t uid, std::string& name) {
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

// Account names, looked up once per uid: each lookup may read the whole
// account database.
bool AccountName(uid_t uid, std::string& name) {
    static std::mutex lock;
    static std::unordered_map<uid_t, std::string> known;
    {
        std::lock_guard<std::mutex> guard(lock);
        const auto found = known.find(uid);
        if (found != known.end()) {
            name = found->second;
            return true;
        }
    }
    if (!LookUpAccountName(uid, name)) return false;
    std::lock_guard<std::mutex> guard(lock);
    known.emplace(uid, name);
    return true;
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

// Standard output and standard error, under one lock so that their order
// holds across the two. On a terminal each flush writes at once. Elsewhere
// (a file, a pipe) standard output keeps its bytes until 64 KiB have come
// together, until something goes to standard error, until standard input is
// read, or until the program ends: a long report leaves in a few writes
// instead of one per line, and nothing is seen out of order.
constexpr std::size_t kHeldOutputBytes = 64 * 1024;

struct OutputStream {
    int fd = -1;
    std::string pending;
};

void WritePending(OutputStream& stream) {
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

struct Console {
    std::mutex lock;
    OutputStream out;
    OutputStream err;
    bool holdOutput = false;
    Console() {
        out.fd = STDOUT_FILENO;
        err.fd = STDERR_FILENO;
        holdOutput = ::isatty(STDOUT_FILENO) == 0;
        // Room for all that is held, and the line that passes the mark.
        if (holdOutput) out.pending.reserve(2 * kHeldOutputBytes);
    }
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;
    // At the end of the program, whatever is still held is written.
    ~Console() {
        std::lock_guard<std::mutex> guard(lock);
        WritePending(out);
        WritePending(err);
    }
};

Console& TheConsole() {
    static Console console;
    return console;
}

void Append(OutputStream& stream, std::wstring_view text) {
    AppendBytesFromWide(stream.pending, text);
}

} // namespace

// ---------------------------------------------------------------------------
// The calls

const PlatformFacts& Platform() {
    // Names behind handles are links in /proc: one readlink, never blocking.
    static const PlatformFacts facts{L'/', false, false, L"latchsweep", false, true, L"root"};
    return facts;
}

Status NtQuerySystemInformation(std::uint32_t infoClass, void* buffer, std::uint32_t length,
                                std::uint32_t* returnLength) {
    constexpr Status kStatusInvalidInfoClass = 0xC0000003;
    constexpr std::uint64_t kHeaderSize = 16;
    constexpr std::uint64_t kEntrySize = 40;
    if (infoClass != kSystemExtendedHandleInformation) return kStatusInvalidInfoClass;
    {
        // A new scan begins: nothing read ahead for the last one is of use.
        ModulePass& pass = Modules();
        std::lock_guard<std::mutex> guard(pass.lock);
        EndModulePass(pass);
    }

    std::vector<ProcessHandles> processes = SnapshotHandles();
    std::uint64_t count = 0;
    for (const ProcessHandles& process : processes)
        count += process.values.size();
    const std::uint64_t needed = kHeaderSize + kEntrySize * count;
    const std::uint32_t reported =
        needed > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(needed);
    if (returnLength != nullptr) *returnLength = reported;
    if (buffer == nullptr || length < needed) return kStatusInfoLengthMismatch;

    std::uint8_t* bytes = static_cast<std::uint8_t*>(buffer);
    std::memset(bytes, 0, static_cast<std::size_t>(kHeaderSize));
    PutU64(bytes, count);
    std::uint8_t* entry = bytes + kHeaderSize;
    for (const ProcessHandles& process : processes) {
        for (const std::uint64_t value : process.values) {
            std::memset(entry, 0, static_cast<std::size_t>(kEntrySize));
            PutU64(entry + 8, process.pid); // UniqueProcessId
            PutU64(entry + 16, value);      // HandleValue
            entry += kEntrySize;
        }
    }
    StartWalk(std::move(processes));
    return kStatusSuccess;
}

namespace {
// The rights of the scan's two kinds of process handles, which read ahead.
bool IsCopyAccess(std::uint32_t access) {
    return (access & kProcessDupHandle) != 0 &&
           (access & (kProcessTerminate | kSynchronize | kProcessVmRead)) == 0;
}
bool IsModuleAccess(std::uint32_t access) {
    return (access & kProcessVmRead) != 0 &&
           (access & (kProcessTerminate | kSynchronize | kProcessDupHandle)) == 0;
}
} // namespace

Handle OpenProcess(std::uint32_t access, bool /*inheritHandle*/, Pid pid) {
    if (pid == 0) return 0;
    Handle handle = 0;
    if (IsCopyAccess(access) && OpenFromWalk(pid, access, handle)) return handle;
    if (IsModuleAccess(access) && OpenFromModulePass(pid, access, handle)) return handle;

    auto entry = std::make_shared<Entry>();
    entry->kind = EntryKind::Process;
    entry->access = access;
    // The pidfd first: while it shows the process alive, the pid cannot pass
    // to another process, so the directory opened next is of the same one.
    if ((access & (kProcessTerminate | kSynchronize)) != 0) {
        entry->pidfd = Fd(PidfdOpen(pid));
        if (!entry->pidfd) return 0;
    }
    std::shared_ptr<const ProcessDir> process = OpenProcessDir(pid);
    if (!process) return 0;
    if ((access & kProcessDupHandle) != 0) {
        Fd fds(OpenDirectoryAt(process->dir.value, "fd"));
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
    Classification work;
    work.proc = proc.value;
    if (!ListProcIds(proc.value, work.pids) && work.pids.empty()) return false;
    work.keepOpen = ReserveDescriptors(work.pids.size());
    work.isUser.assign(work.pids.size(), 0);
    work.dirs.resize(work.pids.size());
    Batch batch;
    RunAll(batch, (work.pids.size() + kPidsPerJob - 1) / kPidsPerJob, RunClassifyJob, &work);

    // The processes listed are opened for their modules next, in this order.
    const std::uint32_t capacity = pids == nullptr ? 0 : bytes / sizeof(Pid);
    std::uint32_t count = 0;
    std::vector<ModuleJob> jobs;
    for (std::size_t i = 0; i < work.pids.size() && count < capacity; ++i) {
        if (!work.isUser[i]) continue;
        pids[count++] = work.pids[i];
        jobs.emplace_back();
        jobs.back().pid = work.pids[i];
        jobs.back().dir = std::move(work.dirs[i]);
    }
    *bytesReturned = count * static_cast<std::uint32_t>(sizeof(Pid));
    work.dirs.clear(); // those of processes not listed close here
    StartModulePass(std::move(jobs));
    return true;
}

bool GetProcessTimes(Handle process, std::uint64_t* creationTime, std::uint64_t* exitTime,
                     std::uint64_t* kernelTime, std::uint64_t* userTime) {
    const std::shared_ptr<Entry> entry = Find(process, EntryKind::Process);
    if (!entry) return false;
    std::uint64_t startTime = 0;
    if (!StartTimeOf(*entry->process, startTime)) return false;
    const long ticks = ::sysconf(_SC_CLK_TCK);
    // In 100 ns units after boot, as Windows counts.
    if (creationTime != nullptr)
        *creationTime =
            ticks > 0 ? startTime * (10000000 / static_cast<std::uint64_t>(ticks)) : startTime;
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
    // A copy of the walk holds nothing open.
    if (IsWalkCopy(object)) return true;
    std::shared_ptr<Entry> released;
    {
        HandleTable& table = Table();
        std::lock_guard<std::mutex> guard(table.lock);
        const auto found = table.entries.find(object);
        if (found == table.entries.end()) return false;
        released = std::move(found->second);
        table.entries.erase(found);
    }
    if (released->walkBound) UnbindFromWalk(object, released->walkGeneration);
    // The descriptors close here, outside the table's lock, once no other
    // thread is still using the entry.
    return true;
}

bool DuplicateHandle(Handle sourceProcess, Handle sourceHandle, Handle targetProcess,
                     Handle* targetHandle, std::uint32_t /*desiredAccess*/, bool /*inheritHandle*/,
                     std::uint32_t /*options*/) {
    if (targetHandle == nullptr || targetProcess != kCurrentProcessHandle) return false;
    *targetHandle = 0;
    const std::uint64_t value = sourceHandle;
    if (CopyFromWalk(sourceProcess, value, *targetHandle)) return true;
    const std::shared_ptr<Entry> source = Find(sourceProcess, EntryKind::Process);
    if (!source || (source->access & kProcessDupHandle) == 0) return false;
    char linkName[32];
    if (!ValueName(value, false, linkName)) return false;
    // Nothing is opened: the copy names the descriptor inside the pinned
    // process directory and reads it through that name.
    auto copy = std::make_shared<Entry>();
    copy->kind = EntryKind::FileCopy;
    copy->process = source->process;
    copy->linkName = linkName;
    *targetHandle = Insert(std::move(copy));
    return true;
}

std::uint32_t GetFileType(Handle file) {
    if (IsWalkCopy(file)) return WalkCopyType(file);
    const std::shared_ptr<Entry> entry = FindFile(file);
    if (!entry) return kFileTypeUnknown;
    std::wstring link;
    if (!FileLink(*entry, link)) return kFileTypeUnknown;
    std::uint32_t type = kFileTypeUnknown;
    if (TypeFromLinkAlone(std::wstring_view(link), type)) return type;
    if (entry->kind == EntryKind::FileCopy)
        return TypeAt(entry->process->dir.value, entry->linkName.c_str());
    struct stat info {};
    return ::fstat(entry->file.value, &info) == 0 ? TypeFromMode(info.st_mode) : kFileTypeUnknown;
}

std::uint32_t GetFinalPathNameByHandleW(Handle file, wchar_t* buffer, std::uint32_t length,
                                        std::uint32_t /*flags*/) {
    if (IsWalkCopy(file)) return WalkCopyPath(file, buffer, length);
    const std::shared_ptr<Entry> entry = FindFile(file);
    if (!entry) return 0;
    std::wstring link;
    if (!FileLink(*entry, link) || link.empty()) return 0;
    return CopyOut(link, buffer, length);
}

std::uint32_t GetFullPathNameW(const wchar_t* path, std::uint32_t length, wchar_t* buffer) {
    if (path == nullptr || path[0] == L'\0') return 0;
    bool normal = false;
    const std::wstring_view typed(path, ScanPath(path, normal));
    if (normal) return CopyOut(typed, buffer, length);
    std::wstring absolute;
    if (typed[0] == L'/') {
        absolute = typed;
    } else {
        std::string current;
        if (!CurrentDirectory(current)) return 0;
        absolute = WideFromBytes(current);
        absolute += L'/';
        absolute += typed;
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
    if (!IdentityFromWalk(*entry, &bytes, nullptr) &&
        !ReadLinkAt(entry->process->dir.value, "exe", bytes))
        return false;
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
    if (!IdentityFromWalk(*entry, nullptr, &uid) && !RealUid(entry->process->dir.value, uid))
        return false;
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
    if (entry->modulesReadAhead) {
        // The first listing was read ahead, when the handle was opened.
        entry->modulesReadAhead = false;
    } else {
        std::string maps;
        if (::lseek(entry->maps.value, 0, SEEK_SET) != 0 || !ReadAll(entry->maps.value, maps))
            return false;
        entry->modules = MappedFiles(maps);
    }
    const std::uint64_t needed = static_cast<std::uint64_t>(entry->modules.size()) * sizeof(Module);
    if (needed > UINT32_MAX) return false;
    const std::size_t room = modules == nullptr ? 0 : bytes / sizeof(Module);
    // Module values are 1-based positions in the list just read.
    for (std::size_t i = 0; i < entry->modules.size() && i < room; ++i)
        modules[i] = i + 1;
    *bytesNeeded = static_cast<std::uint32_t>(needed);
    return true;
}

std::uint32_t K32GetModuleFileNameExW(Handle process, Module module, wchar_t* buffer,
                                      std::uint32_t size) {
    if (buffer == nullptr || size == 0 || module == 0) return 0;
    const std::shared_ptr<Entry> entry = Find(process, EntryKind::Process);
    if (!entry) return 0;
    std::lock_guard<std::mutex> guard(entry->lock);
    if (module > entry->modules.size()) return 0;
    const std::wstring& path = entry->modules[module - 1];
    // A longer path arrives cut to the buffer.
    const std::size_t written = path.size() < size ? path.size() : size;
    path.copy(buffer, written);
    if (written < size) buffer[written] = L'\0';
    return static_cast<std::uint32_t>(written);
}

void WriteStdout(std::wstring_view text) {
    Console& console = TheConsole();
    std::lock_guard<std::mutex> guard(console.lock);
    Append(console.out, text);
}

void WriteStderr(std::wstring_view text) {
    Console& console = TheConsole();
    std::lock_guard<std::mutex> guard(console.lock);
    Append(console.err, text);
}

void FlushStdout() {
    Console& console = TheConsole();
    std::lock_guard<std::mutex> guard(console.lock);
    if (!console.holdOutput || console.out.pending.size() >= kHeldOutputBytes)
        WritePending(console.out);
}

void FlushStderr() {
    Console& console = TheConsole();
    std::lock_guard<std::mutex> guard(console.lock);
    // What standard output holds was written first.
    WritePending(console.out);
    WritePending(console.err);
}

bool ReadStdinLine(std::wstring& line) {
    {
        // A question must be seen before its answer is waited for.
        Console& console = TheConsole();
        std::lock_guard<std::mutex> guard(console.lock);
        WritePending(console.out);
    }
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

std::uint32_t GetLastError() {
    return errno == EACCES || errno == EPERM ? kErrorAccessDenied : 0;
}

} // namespace win

namespace sys {

const PlatformFacts& Platform() {
    return win::Platform();
}
bool RunsWithFullRights() {
    return ::geteuid() == 0;
}
void WriteStdout(std::wstring_view text) {
    win::WriteStdout(text);
}
void WriteStderr(std::wstring_view text) {
    win::WriteStderr(text);
}
void FlushStdout() {
    win::FlushStdout();
}
void FlushStderr() {
    win::FlushStderr();
}
bool ReadStdinLine(std::wstring& line) {
    return win::ReadStdinLine(line);
}
std::vector<std::wstring> ArgumentsFromNative(int argc, char** argv) {
    return win::ArgumentsFromNative(argc, argv);
}

} // namespace sys
