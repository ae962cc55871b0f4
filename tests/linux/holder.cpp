// A process that holds files and folders for the end-to-end tests.
//
//   holder [--cwd DIR] [--open PATH]... [--map PATH]... [--thread-open PATH]...
//          [--thread-lock SPEC PATH]... [--listen PATH]... [--respawn] [--exit-after SECONDS]
//          [--on-term save|ignore] [--marker PATH] [--lock SPEC PATH]... [--ring PATH]...
//
// --cwd makes DIR the current directory; --open keeps PATH open (a folder
// too); --map maps PATH into memory through the C library and closes the
// descriptor, so only the mapping remains; --thread-open starts a thread that
// takes a descriptor table of its own (unshare(CLONE_FILES)) and keeps PATH
// open in it, so that only that thread holds it (--thread-lock: and takes
// the lock SPEC names on it there, as --lock does); --listen binds a Unix socket
// at PATH and listens on it; --lock opens PATH (for reading and writing
// where it may, for reading only where a read lock needs no more) and takes
// the lock SPEC names on it, KIND-MODE[@START+LENGTH] with KIND flock, posix
// or ofd and MODE read or write (LENGTH 0: to the end of the file), and keeps
// the descriptor; --ring sets up an io_uring instance, registers PATH with it
// and closes PATH's own descriptor, so that only the ring holds it. Once
// everything is held, the
// holder writes its pid and a line end to standard output and waits until
// standard input gives a line or ends; then it exits with status 0.
//
// --exit-after ends the wait by itself after SECONDS. SIGTERM ends the holder
// as the system's default would, unless --on-term says otherwise: save makes
// it an orderly end, ignore leaves it without effect. At an orderly end (the
// input, the time, or SIGTERM with save) the holder writes "saved\n" into
// the --marker file before it exits, so a test can tell it was not ended.
//
// With --respawn a parent holds nothing itself and keeps one child that does
// the holding. Whenever the child is killed, the parent starts a new one
// before the old one is gone: it traces the child and is told at the child's
// exit stop, while the dying child still holds its files, so that a scan made
// once the old child has ended already finds the new one. The parent writes
// each child's pid on a line of its own once that child holds everything; when
// its own input gives a line or ends, it ends the child and exits.
#include <fcntl.h>
#include <linux/io_uring.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

struct LockRequest {
    const char* spec;
    const char* path;
};

struct Plan {
    const char* cwd = nullptr;
    std::vector<LockRequest> locks;
    std::vector<const char*> rings;
    std::vector<const char*> opens;
    std::vector<const char*> maps;
    std::vector<const char*> threadOpens;
    std::vector<LockRequest> threadLocks;
    std::vector<const char*> listens;
    bool respawn = false;
    int exitAfterSeconds = -1; // -1: no time limit
    const char* onTerm = nullptr;
    const char* marker = nullptr;
};

int Fail(const char* what, const char* path) {
    std::fprintf(stderr, "holder: %s %s: %s\n", what, path, std::strerror(errno));
    return 2;
}

bool WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

int TakeLock(const LockRequest& request);

// A thread with a descriptor table of its own: it opens the path there (or
// takes the lock on it there), says how that went, and sleeps for the life
// of the process.
struct ThreadHold {
    const char* path = nullptr;
    const LockRequest* lock = nullptr;
    int ready[2] = {-1, -1};
};

void* HoldInOwnTable(void* argument) {
    ThreadHold& hold = *static_cast<ThreadHold*>(argument);
    const char ok = ::unshare(CLONE_FILES) == 0 &&
                            (hold.lock != nullptr ? TakeLock(*hold.lock) == 0
                                                  : ::open(hold.path, O_RDONLY) >= 0)
                        ? 'y'
                        : 'n';
    if (::write(hold.ready[1], &ok, 1) != 1) return nullptr;
    for (;;)
        ::pause();
}

int HoldInThread(const char* path, const LockRequest* lock = nullptr) {
    static std::vector<ThreadHold*> holds; // live as long as their threads
    ThreadHold* hold = new ThreadHold;
    hold->path = path;
    hold->lock = lock;
    holds.push_back(hold);
    if (::pipe(hold->ready) != 0) return Fail("pipe", path);
    pthread_t thread;
    if (::pthread_create(&thread, nullptr, HoldInOwnTable, hold) != 0) return Fail("thread", path);
    char ok = 0;
    if (::read(hold->ready[0], &ok, 1) != 1 || ok != 'y') return Fail("unshare or open", path);
    return 0;
}

// Takes the lock the request names on a new descriptor of its path.
int TakeLock(const LockRequest& request) {
    const std::string spec = request.spec;
    const std::size_t dash = spec.find('-');
    const std::size_t at = spec.find('@');
    const std::string kind = spec.substr(0, dash);
    const std::string mode = dash == std::string::npos ? "" : spec.substr(dash + 1, at - dash - 1);
    long long start = 0, length = 0;
    if (at != std::string::npos &&
        std::sscanf(spec.c_str() + at + 1, "%lld+%lld", &start, &length) != 2)
        return Fail("lock range", request.spec);
    const bool write = mode == "write";
    if (!write && mode != "read") return Fail("lock mode", request.spec);
    const int fd = ::open(request.path, (write ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) return Fail("open", request.path);
    if (kind == "flock") {
        if (::flock(fd, (write ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0)
            return Fail("flock", request.path);
        return 0;
    }
    struct flock lock {};
    lock.l_type = write ? F_WRLCK : F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    if (kind == "posix" && ::fcntl(fd, F_SETLK, &lock) == 0) return 0;
    if (kind == "ofd" && ::fcntl(fd, F_OFD_SETLK, &lock) == 0) return 0;
    return Fail("lock", request.path);
}

// An io_uring instance with the path registered, and the path's own
// descriptor closed.
int RegisterWithRing(const char* path) {
    io_uring_params params{};
    const int ring = static_cast<int>(::syscall(__NR_io_uring_setup, 4, &params));
    if (ring < 0) return Fail("io_uring_setup", path);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail("open", path);
    if (::syscall(__NR_io_uring_register, ring, IORING_REGISTER_FILES, &fd, 1) != 0)
        return Fail("io_uring_register", path);
    ::close(fd);
    return 0;
}

// Takes hold of everything the plan names. The descriptors stay open and the
// mappings stay in place until the process ends.
int Hold(const Plan& plan) {
    if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) return Fail("chdir", plan.cwd);
    for (const char* path : plan.opens)
        if (::open(path, O_RDONLY | O_CLOEXEC) < 0) return Fail("open", path);
    for (const char* path : plan.maps) {
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return Fail("open", path);
        struct stat info {};
        if (::fstat(fd, &info) != 0 || info.st_size == 0) return Fail("stat", path);
        void* view =
            ::mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ, MAP_SHARED, fd, 0);
        if (view == MAP_FAILED) return Fail("mmap", path);
        ::close(fd);
    }
    for (const char* path : plan.threadOpens)
        if (HoldInThread(path) != 0) return 2;
    for (const LockRequest& request : plan.threadLocks)
        if (HoldInThread(request.path, &request) != 0) return 2;
    for (const LockRequest& request : plan.locks)
        if (TakeLock(request) != 0) return 2;
    for (const char* path : plan.rings)
        if (RegisterWithRing(path) != 0) return 2;
    for (const char* path : plan.listens) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (std::strlen(path) >= sizeof address.sun_path) return Fail("socket path too long", path);
        std::strcpy(address.sun_path, path);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 ||
            ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd, 4) != 0)
            return Fail("listen", path);
    }
    return 0;
}

// Blocks until standard input gives a line or ends.
void WaitForRequest() {
    char unit = 0;
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, &unit, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || unit == '\n') return;
    }
}

// Blocks until standard input gives a line or ends, the time runs out
// (timeoutMs -1: never) or the signal descriptor (-1: none) is readable.
void WaitForRequestOrEnd(int timeoutMs, int signals) {
    for (;;) {
        pollfd items[2] = {{STDIN_FILENO, POLLIN, 0}, {signals, POLLIN, 0}};
        const int ready = ::poll(items, 2, timeoutMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || items[1].revents != 0) return;
        char unit = 0;
        const ssize_t n = ::read(STDIN_FILENO, &unit, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || unit == '\n') return;
    }
}

int RunHolder(const Plan& plan) {
    int signals = -1;
    if (plan.onTerm != nullptr && std::strcmp(plan.onTerm, "ignore") == 0) {
        ::signal(SIGTERM, SIG_IGN);
    } else if (plan.onTerm != nullptr && std::strcmp(plan.onTerm, "save") == 0) {
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        ::sigprocmask(SIG_BLOCK, &term, nullptr);
        signals = ::signalfd(-1, &term, SFD_CLOEXEC);
        if (signals < 0) return Fail("signalfd", "SIGTERM");
    } else if (plan.onTerm != nullptr) {
        std::fprintf(stderr, "holder: --on-term save or ignore, not %s\n", plan.onTerm);
        return 2;
    }
    const int rc = Hold(plan);
    if (rc != 0) return rc;
    if (!WriteAll(STDOUT_FILENO, std::to_string(::getpid()) + "\n")) return 2;
    WaitForRequestOrEnd(plan.exitAfterSeconds < 0 ? -1 : plan.exitAfterSeconds * 1000, signals);
    if (plan.marker != nullptr) {
        const int fd = ::open(plan.marker, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || !WriteAll(fd, "saved\n") || ::close(fd) != 0)
            return Fail("write", plan.marker);
    }
    return 0;
}

// The respawning parent.
struct Respawner {
    Plan plan;
    int keepAliveRead = -1;  // the children's standard input; ends with the parent
    int keepAliveWrite = -1; // held by the parent only
    std::set<pid_t> children;
};

// Starts a child that holds the plan, traced so that its exit stops it while
// it still holds everything. Returns its pid once it holds everything, -1 on
// failure.
pid_t StartChild(Respawner& respawner) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        ::close(ready[0]);
        ::close(respawner.keepAliveWrite);
        ::dup2(respawner.keepAliveRead, STDIN_FILENO);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (Hold(respawner.plan) != 0) ::_exit(2);
        const char ok = 'y';
        if (::write(ready[1], &ok, 1) != 1) ::_exit(2);
        ::close(ready[1]);
        WaitForRequest();
        ::_exit(0);
    }
    ::close(ready[1]);
    respawner.children.insert(child);
    const bool traced = ::ptrace(PTRACE_SEIZE, child, nullptr, PTRACE_O_TRACEEXIT) == 0;
    char ok = 0;
    ssize_t n = 0;
    do {
        n = ::read(ready[0], &ok, 1);
    } while (n < 0 && errno == EINTR);
    ::close(ready[0]);
    if (!traced || n != 1) {
        ::kill(child, SIGKILL);
        return -1;
    }
    if (!WriteAll(STDOUT_FILENO, std::to_string(child) + "\n")) return -1;
    return child;
}

// Handles every state change of the children that is waiting to be
// collected. While running, a child stopped at its exit gets its successor
// first.
bool CollectChildren(Respawner& respawner, bool running) {
    for (;;) {
        int status = 0;
        const pid_t pid = ::waitpid(-1, &status, WNOHANG | __WALL);
        if (pid <= 0) return true;
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            respawner.children.erase(pid);
            continue;
        }
        if (!WIFSTOPPED(status)) continue;
        int forward = 0;
        if ((status >> 8) == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
            if (running && StartChild(respawner) < 0) return false;
        } else if ((status >> 16) == 0) {
            forward = WSTOPSIG(status); // a signal on its way to the child
        }
        ::ptrace(PTRACE_CONT, pid, nullptr, forward);
    }
}

int RunRespawner(const Plan& plan) {
    Respawner respawner;
    respawner.plan = plan;
    int keepAlive[2];
    if (::pipe(keepAlive) != 0) return 2;
    respawner.keepAliveRead = keepAlive[0];
    respawner.keepAliveWrite = keepAlive[1];

    sigset_t childSignals;
    sigemptyset(&childSignals);
    sigaddset(&childSignals, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &childSignals, nullptr);
    const int changes = ::signalfd(-1, &childSignals, SFD_CLOEXEC);
    if (changes < 0) return 2;

    if (StartChild(respawner) < 0) return 2;
    bool running = true;
    while (running) {
        pollfd items[2] = {{STDIN_FILENO, POLLIN, 0}, {changes, POLLIN, 0}};
        if (::poll(items, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return 2;
        }
        if (items[1].revents != 0) {
            signalfd_siginfo info{};
            while (::read(changes, &info, sizeof info) < 0 && errno == EINTR) {
            }
            if (!CollectChildren(respawner, true)) return 2;
        }
        if (items[0].revents != 0) {
            char unit = 0;
            const ssize_t n = ::read(STDIN_FILENO, &unit, 1);
            if (n == 0 || (n > 0 && unit == '\n') || (n < 0 && errno != EINTR)) running = false;
        }
    }
    // Shutting down: end every child and let each pass its exit stop.
    for (const pid_t child : respawner.children)
        ::kill(child, SIGKILL);
    while (!respawner.children.empty()) {
        signalfd_siginfo info{};
        pollfd item{changes, POLLIN, 0};
        if (::poll(&item, 1, -1) < 0 && errno != EINTR) return 2;
        while (::read(changes, &info, sizeof info) < 0 && errno == EINTR) {
        }
        CollectChildren(respawner, false);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    Plan plan;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--cwd" && hasValue) {
            plan.cwd = argv[++i];
        } else if (arg == "--open" && hasValue) {
            plan.opens.push_back(argv[++i]);
        } else if (arg == "--map" && hasValue) {
            plan.maps.push_back(argv[++i]);
        } else if (arg == "--thread-open" && hasValue) {
            plan.threadOpens.push_back(argv[++i]);
        } else if (arg == "--exit-after" && hasValue) {
            plan.exitAfterSeconds = std::atoi(argv[++i]);
        } else if (arg == "--on-term" && hasValue) {
            plan.onTerm = argv[++i];
        } else if (arg == "--marker" && hasValue) {
            plan.marker = argv[++i];
        } else if (arg == "--listen" && hasValue) {
            plan.listens.push_back(argv[++i]);
        } else if (arg == "--thread-lock" && i + 2 < argc) {
            plan.threadLocks.push_back({argv[i + 1], argv[i + 2]});
            i += 2;
        } else if (arg == "--lock" && i + 2 < argc) {
            plan.locks.push_back({argv[i + 1], argv[i + 2]});
            i += 2;
        } else if (arg == "--ring" && hasValue) {
            plan.rings.push_back(argv[++i]);
        } else if (arg == "--respawn") {
            plan.respawn = true;
        } else {
            std::fprintf(stderr, "holder: unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    return plan.respawn ? RunRespawner(plan) : RunHolder(plan);
}
