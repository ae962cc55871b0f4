// A FUSE filesystem that stops answering, for the end-to-end tests: what a
// dead network server or a hung FUSE daemon looks like to its callers.
//
//   stallfs MOUNTPOINT SECONDS|forever [--stalled] [--tty MAJOR:MINOR]
//
// It holds a file "f" (a few bytes) and an empty folder "d", and with --tty
// a character device node "t" of that device (a terminal, say). Once SIGUSR1
// came (or from the start, with --stalled), every request that asks the
// filesystem itself (getattr, and so every lookup; open, opendir, readdir,
// read, statfs, access) waits SECONDS before it answers, or for good;
// SIGUSR2 makes it answer again, at once for the requests still waiting.
// Closing a file (flush, release) never waits, so a holder can always let
// go. The kernel is told to keep no attributes or names, so that every stat
// and every lookup reaches the server; the kernel's own copy of the last
// attributes is still there for a caller that asks for no fresh ones
// (AT_STATX_DONT_SYNC).
//
// Once mounted it writes "ready" and a line end to standard output. SIGTERM
// or SIGINT unmounts it and ends it; when it is killed, the kernel fails
// every request still waiting (ENOTCONN) and the mount is left to be
// unmounted.
#define FUSE_USE_VERSION 31

#include <fuse.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char kContent[] = "stalled\n";
dev_t ttyDevice = 0; // the node "t", where not 0
volatile sig_atomic_t stalling = 0;
long stallMs = -1; // -1: for good

void OnStall(int) {
    stalling = 1;
}

void OnAnswer(int) {
    stalling = 0;
}

// Waits while the filesystem is stalled, for the stall's length at most.
void Stall() {
    long waited = 0;
    while (stalling != 0 && (stallMs < 0 || waited < stallMs)) {
        const timespec step{0, 10 * 1000 * 1000};
        nanosleep(&step, nullptr);
        waited += 10;
    }
}

void* Init(fuse_conn_info*, fuse_config* config) {
    config->attr_timeout = 0;
    config->entry_timeout = 0;
    config->negative_timeout = 0;
    return nullptr;
}

int GetAttr(const char* path, struct stat* info, fuse_file_info*) {
    Stall();
    std::memset(info, 0, sizeof *info);
    if (std::strcmp(path, "/") == 0 || std::strcmp(path, "/d") == 0) {
        info->st_mode = S_IFDIR | 0755;
        info->st_nlink = 2;
        return 0;
    }
    if (std::strcmp(path, "/f") == 0) {
        info->st_mode = S_IFREG | 0644;
        info->st_nlink = 1;
        info->st_size = sizeof kContent - 1;
        return 0;
    }
    if (std::strcmp(path, "/t") == 0 && ttyDevice != 0) {
        info->st_mode = S_IFCHR | 0666;
        info->st_nlink = 1;
        info->st_rdev = ttyDevice;
        return 0;
    }
    return -ENOENT;
}

int Access(const char*, int) {
    Stall();
    return 0;
}

int Open(const char* path, fuse_file_info*) {
    Stall();
    return std::strcmp(path, "/f") == 0 ? 0 : -ENOENT;
}

int Read(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info*) {
    Stall();
    if (std::strcmp(path, "/f") != 0) return -ENOENT;
    const off_t length = sizeof kContent - 1;
    if (offset >= length) return 0;
    const size_t count =
        static_cast<size_t>(length - offset) < size ? static_cast<size_t>(length - offset) : size;
    std::memcpy(buffer, kContent + offset, count);
    return static_cast<int>(count);
}

int OpenDir(const char*, fuse_file_info*) {
    Stall();
    return 0;
}

int ReadDir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
            fuse_readdir_flags) {
    Stall();
    fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    if (std::strcmp(path, "/") == 0) {
        fill(buffer, "f", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
        fill(buffer, "d", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
        if (ttyDevice != 0) fill(buffer, "t", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    }
    return 0;
}

int StatFs(const char*, struct statvfs* info) {
    Stall();
    std::memset(info, 0, sizeof *info);
    info->f_bsize = 4096;
    info->f_namemax = 255;
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    bool usable = argc >= 3;
    for (int i = 3; usable && i < argc; ++i) {
        unsigned major = 0, minor = 0;
        if (std::strcmp(argv[i], "--stalled") == 0)
            stalling = 1;
        else if (std::strcmp(argv[i], "--tty") == 0 && i + 1 < argc &&
                 std::sscanf(argv[i + 1], "%u:%u", &major, &minor) == 2)
            ttyDevice = makedev(major, minor), ++i;
        else
            usable = false;
    }
    if (!usable) {
        std::fprintf(stderr,
                     "usage: stallfs MOUNTPOINT SECONDS|forever [--stalled] [--tty MAJOR:MINOR]\n");
        return 2;
    }
    if (std::strcmp(argv[2], "forever") != 0) stallMs = std::atol(argv[2]) * 1000;
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = OnStall;
    sigaction(SIGUSR1, &action, nullptr);
    action.sa_handler = OnAnswer;
    sigaction(SIGUSR2, &action, nullptr);

    fuse_operations operations{};
    operations.init = Init;
    operations.getattr = GetAttr;
    operations.access = Access;
    operations.open = Open;
    operations.read = Read;
    operations.opendir = OpenDir;
    operations.readdir = ReadDir;
    operations.statfs = StatFs;
    // Others than root may look too (the tests run some as another account);
    // the device node opens as the device.
    char name[] = "stallfs";
    char option[] = "-o";
    char options[] = "allow_other,fsname=stallfs,dev";
    char* fuseArgv[] = {name, option, options, nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, fuseArgv);
    fuse* fs = fuse_new(&args, &operations, sizeof operations, nullptr);
    if (fs == nullptr) return 1;
    if (fuse_mount(fs, argv[1]) != 0) {
        fuse_destroy(fs);
        return 1;
    }
    fuse_set_signal_handlers(fuse_get_session(fs));
    std::printf("ready\n");
    std::fflush(stdout);
    // One thread per request, so that each stalled one waits its own time.
    const int result = fuse_loop_mt(fs, 0);
    fuse_remove_signal_handlers(fuse_get_session(fs));
    fuse_unmount(fs);
    fuse_destroy(fs);
    return result == 0 ? 0 : 1;
}
