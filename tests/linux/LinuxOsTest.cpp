// The Linux system layer on the real system: its text conversion, its
// lexical path rules, and the Windows-shaped calls answered over /proc for
// this test process and for children it starts.
#include "core/System.h"
#include "linux/Text.h"
#include "windows/WinApi.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

std::wstring Units(std::initializer_list<std::uint32_t> codes) {
    std::wstring text;
    for (const std::uint32_t code : codes)
        text.push_back(static_cast<wchar_t>(code));
    return text;
}

std::wstring Wide(const std::string& bytes) {
    return win::WideFromBytes(bytes);
}

std::string ReadLink(const std::string& path) {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
    return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
}

std::string CurrentDirectory() {
    char buffer[PATH_MAX];
    return ::getcwd(buffer, sizeof buffer) != nullptr ? std::string(buffer) : std::string();
}

std::wstring FullPath(const std::wstring& path) {
    const std::uint32_t needed = win::GetFullPathNameW(path.c_str(), 0, nullptr);
    if (needed == 0) return L"<failed>";
    std::wstring buffer(needed, L'\0');
    const std::uint32_t written = win::GetFullPathNameW(path.c_str(), needed, buffer.data());
    EXPECT_EQ(written + 1, needed) << "for " << win::BytesFromWide(path);
    buffer.resize(written);
    return buffer;
}

std::wstring FinalPath(win::Handle file) {
    const std::uint32_t needed = win::GetFinalPathNameByHandleW(file, nullptr, 0, 0);
    if (needed == 0) return L"<failed>";
    std::wstring buffer(needed, L'\0');
    const std::uint32_t written = win::GetFinalPathNameByHandleW(file, buffer.data(), needed, 0);
    EXPECT_EQ(written + 1, needed);
    buffer.resize(written);
    return buffer;
}

// A private folder, removed with everything in it at the end.
class TempFolderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/latchsweep-os-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder = pattern;
        char real[PATH_MAX];
        ASSERT_NE(::realpath(folder.c_str(), real), nullptr);
        folder = real;
    }
    void TearDown() override {
        const std::string command = "rm -rf '" + folder + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
    std::string Make(const std::string& name, const std::string& content = "x") {
        const std::string path = folder + "/" + name;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        EXPECT_GE(fd, 0) << path;
        EXPECT_EQ(::write(fd, content.data(), content.size()),
                  static_cast<ssize_t>(content.size()));
        ::close(fd);
        return path;
    }
    std::string folder;
};

// ---------------------------------------------------------------------------
// Text

TEST(LinuxText, DecodesUtf8AndCarriesEveryInvalidByteBackUnchanged) {
    struct Case {
        const char* what;
        std::string bytes;
        std::wstring wide;
    };
    const Case cases[] = {
        {"ASCII", "a/b.txt", L"a/b.txt"},
        {"two-byte character", "caf\xc3\xa9", Units({'c', 'a', 'f', 0xE9})},
        {"three-byte character", "\xe2\x82\xac", Units({0x20AC})},
        {"character beyond the BMP is one unit", "\xf0\x9f\x98\x80!", Units({0x1F600, '!'})},
        {"largest code point", "\xf4\x8f\xbf\xbf", Units({0x10FFFF})},
        {"Latin-1 byte", "caf\xe9", Units({'c', 'a', 'f', 0xDCE9})},
        {"lone continuation byte", "\x80", Units({0xDC80})},
        {"byte FF", "\xff", Units({0xDCFF})},
        {"sequence cut short by ASCII",
         "\xe2\x82"
         "A",
         Units({0xDCE2, 0xDC82, 'A'})},
        {"sequence cut short by the end", "\xf0\x9f\x98", Units({0xDCF0, 0xDC9F, 0xDC98})},
        {"overlong slash", "\xc0\xaf", Units({0xDCC0, 0xDCAF})},
        {"overlong three-byte form", "\xe0\x80\xaf", Units({0xDCE0, 0xDC80, 0xDCAF})},
        {"encoded surrogate", "\xed\xa0\x80", Units({0xDCED, 0xDCA0, 0xDC80})},
        {"encoded escape unit", "\xed\xb3\xa9", Units({0xDCED, 0xDCB3, 0xDCA9})},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", Units({0xDCF4, 0xDC90, 0xDC80, 0xDC80})},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(win::WideFromBytes(c.bytes), c.wide) << c.what;
        EXPECT_EQ(win::BytesFromWide(c.wide), c.bytes) << c.what;
    }
}

TEST(LinuxText, EveryPairOfBytesSurvivesTheRoundTrip) {
    for (int first = 0; first < 256; ++first) {
        for (int second = 0; second < 256; ++second) {
            const std::string bytes{static_cast<char>(first), static_cast<char>(second)};
            ASSERT_EQ(win::BytesFromWide(win::WideFromBytes(bytes)), bytes)
                << "bytes " << first << " " << second;
        }
    }
}

TEST(LinuxText, UnitsNoBytesDecodeToBecomeTheReplacementCharacter) {
    const std::string replacement = "\xef\xbf\xbd";
    EXPECT_EQ(win::BytesFromWide(Units({0xD800})), replacement);
    EXPECT_EQ(win::BytesFromWide(Units({0xDC41})), replacement); // escape of an ASCII byte
    EXPECT_EQ(win::BytesFromWide(Units({0x110000})), replacement);
}

TEST(LinuxText, ArgumentsKeepTheirBytes) {
    char program[] = "latchsweep";
    char name[] = "/tmp/caf\xe9 \xf0\x9f\x98\x80";
    char* argv[] = {program, name, nullptr};
    const std::vector<std::wstring> args = sys::ArgumentsFromNative(2, argv);
    ASSERT_EQ(args.size(), 2u);
    EXPECT_EQ(args[0], L"latchsweep");
    EXPECT_EQ(win::BytesFromWide(args[1]), name);
}

// ---------------------------------------------------------------------------
// Paths

class LinuxFullPath : public TempFolderTest {
  protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        previous = CurrentDirectory();
        ASSERT_EQ(::chdir(folder.c_str()), 0);
        here = Wide(CurrentDirectory());
    }
    void TearDown() override {
        EXPECT_EQ(::chdir(previous.c_str()), 0);
        TempFolderTest::TearDown();
    }
    std::string previous;
    std::wstring here;
};

TEST_F(LinuxFullPath, IsLexicalAndKeepsATrailingSeparator) {
    const std::wstring parent = here.substr(0, here.rfind(L'/'));
    struct Case {
        std::wstring typed;
        std::wstring full;
    };
    const Case cases[] = {
        {L"/a/b.txt", L"/a/b.txt"},
        {L"/a//b///c", L"/a/b/c"},
        {L"//a", L"/a"},
        {L"/a/./b/.", L"/a/b"},
        {L"/a/b/../c", L"/a/c"},
        {L"/a/b/..", L"/a"},
        {L"/../../a", L"/a"},
        {L"/..", L"/"},
        {L"/.", L"/"},
        {L"/a/b/./", L"/a/b/"},
        {L"/a/b/../..", L"/"},
        {L"/", L"/"},
        {L"//", L"/"},
        {L"/a/b/", L"/a/b/"},
        {L"/a/b//", L"/a/b/"},
        {L"/a/b/../", L"/a/"},
        {L"/a/.../b", L"/a/.../b"},
        {L"/a/.hidden/..x", L"/a/.hidden/..x"},
        {L"/A/a", L"/A/a"},
        {L"b.txt", here + L"/b.txt"},
        {L"./x//y/", here + L"/x/y/"},
        {L".", here},
        {L"./", here + L"/"},
        {L"..", parent},
        {L"../", parent + L"/"},
        {L"\\x", here + L"/\\x"}, // a backslash is a character of the name
        {Units({'c', 0xDCE9}), here + L"/" + Units({'c', 0xDCE9})},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FullPath(c.typed), c.full) << win::BytesFromWide(c.typed);
}

TEST_F(LinuxFullPath, DoesNotFollowLinks) {
    ASSERT_EQ(::mkdir("real", 0755), 0);
    ASSERT_EQ(::mkdir("real/inner", 0755), 0);
    ASSERT_EQ(::symlink("real/inner", "link"), 0);
    // The system would take link/.. to real; the lexical rule takes it here.
    EXPECT_EQ(FullPath(L"link/.."), here);
    EXPECT_EQ(FullPath(L"link/x"), here + L"/link/x");
}

TEST_F(LinuxFullPath, FollowsTheLengthConventions) {
    const std::wstring typed = L"/a/./b";
    EXPECT_EQ(win::GetFullPathNameW(typed.c_str(), 0, nullptr), 5u); // "/a/b" and terminator
    wchar_t small[4] = {L'?', L'?', L'?', L'?'};
    EXPECT_EQ(win::GetFullPathNameW(typed.c_str(), 4, small), 5u);
    wchar_t exact[5] = {};
    EXPECT_EQ(win::GetFullPathNameW(typed.c_str(), 5, exact), 4u);
    EXPECT_EQ(std::wstring(exact), L"/a/b");
    EXPECT_EQ(win::GetFullPathNameW(L"", 0, nullptr), 0u);
}

TEST_F(LinuxFullPath, AttributesAndCanonicalPathsFollowLinks) {
    const std::string file = Make("file.txt");
    ASSERT_EQ(::mkdir("dir", 0755), 0);
    ASSERT_EQ(::symlink("file.txt", "to-file"), 0);
    ASSERT_EQ(::symlink((folder + "/dir").c_str(), "to-dir"), 0);
    ASSERT_EQ(::symlink("missing", "dangling"), 0);
    struct Case {
        const char* typed;
        std::uint32_t attributes;
        std::string canonical; // empty: cannot be opened
    };
    const Case cases[] = {
        {"file.txt", 0x80, file},
        {"to-file", 0x80, file},
        {"dir", win::kFileAttributeDirectory, folder + "/dir"},
        {"to-dir", win::kFileAttributeDirectory, folder + "/dir"},
        {"dangling", win::kInvalidFileAttributes, ""},
        {"missing", win::kInvalidFileAttributes, ""},
    };
    for (const Case& c : cases) {
        const std::wstring path = here + L"/" + Wide(c.typed);
        EXPECT_EQ(win::GetFileAttributesW(path.c_str()), c.attributes) << c.typed;
        win::ScopedHandle handle(win::CreateFileW(path.c_str(), 0, win::kFileShareAll,
                                                  win::kOpenExisting,
                                                  win::kFileFlagBackupSemantics));
        if (c.canonical.empty()) {
            EXPECT_FALSE(handle) << c.typed;
        } else {
            ASSERT_TRUE(handle) << c.typed;
            EXPECT_EQ(FinalPath(handle.value), Wide(c.canonical)) << c.typed;
        }
    }
}

// ---------------------------------------------------------------------------
// Handles of a process

constexpr std::uint32_t kScanAccess = win::kProcessQueryLimitedInformation | win::kProcessDupHandle;
constexpr std::uint32_t kModuleAccess = win::kProcessQueryInformation | win::kProcessVmRead;
constexpr std::uint32_t kTerminateAccess =
    win::kProcessTerminate | win::kProcessQueryLimitedInformation | win::kSynchronize;

constexpr std::uint64_t kCwdValue = (std::uint64_t{1} << 40) | 1;
constexpr std::uint64_t kRootValue = (std::uint64_t{1} << 40) | 2;

std::uint64_t U64(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | bytes[at + static_cast<std::size_t>(i)];
    return value;
}

// The handle values the snapshot lists for one process.
std::vector<std::uint64_t> SnapshotValues(win::Pid pid) {
    std::uint32_t needed = 0;
    EXPECT_EQ(
        win::NtQuerySystemInformation(win::kSystemExtendedHandleInformation, nullptr, 0, &needed),
        win::kStatusInfoLengthMismatch);
    std::vector<std::uint8_t> bytes(needed + 0x100000, 0);
    EXPECT_EQ(win::NtQuerySystemInformation(win::kSystemExtendedHandleInformation, bytes.data(),
                                            static_cast<std::uint32_t>(bytes.size()), &needed),
              win::kStatusSuccess);
    const std::uint64_t count = U64(bytes, 0);
    EXPECT_EQ(needed, 16 + 40 * count);
    std::vector<std::uint64_t> values;
    for (std::uint64_t i = 0; i < count; ++i)
        if (static_cast<win::Pid>(U64(bytes, 16 + 40 * i + 8)) == pid)
            values.push_back(U64(bytes, 16 + 40 * i + 16));
    return values;
}

class LinuxHandles : public TempFolderTest {};

TEST_F(LinuxHandles, CopiesTellDiskFilesFromEverythingElse) {
    const std::string file = Make("held.txt");
    int pipeEnds[2];
    ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
    const std::string fifo = folder + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char* what;
        int fd;
        std::uint32_t type;
        std::string path; // empty: not compared
    };
    const Case cases[] = {
        {"regular file", ::open(file.c_str(), O_RDONLY | O_CLOEXEC), win::kFileTypeDisk, file},
        {"folder", ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), win::kFileTypeDisk,
         folder},
        {"pipe", pipeEnds[0], win::kFileTypePipe, ""},
        // Opened without blocking, so that the scan's copy is the only reader.
        {"named pipe", ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC), win::kFileTypePipe,
         fifo},
        {"device", ::open("/dev/null", O_RDONLY | O_CLOEXEC), win::kFileTypeChar, "/dev/null"},
        {"event descriptor", ::eventfd(0, EFD_CLOEXEC), win::kFileTypeUnknown, ""},
        {"namespace descriptor", ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC),
         win::kFileTypeUnknown, ""},
    };
    const win::Pid self = win::GetCurrentProcessId();
    const std::vector<std::uint64_t> values = SnapshotValues(self);
    win::ScopedHandle process(win::OpenProcess(kScanAccess, false, self));
    ASSERT_TRUE(process);
    for (const Case& c : cases) {
        ASSERT_GE(c.fd, 0) << c.what;
        EXPECT_NE(std::find(values.begin(), values.end(), static_cast<std::uint64_t>(c.fd)),
                  values.end())
            << c.what;
        win::Handle copyValue = 0;
        ASSERT_TRUE(win::DuplicateHandle(process.value, static_cast<win::Handle>(c.fd),
                                         win::GetCurrentProcess(), &copyValue, 0, false,
                                         win::kDuplicateSameAccess))
            << c.what;
        win::ScopedHandle copy(copyValue);
        EXPECT_EQ(win::GetFileType(copy.value), c.type) << c.what;
        if (!c.path.empty()) {
            EXPECT_EQ(FinalPath(copy.value), Wide(c.path)) << c.what;
        }
    }
    for (const Case& c : cases)
        ::close(c.fd);
    ::close(pipeEnds[1]);
}

TEST_F(LinuxHandles, CurrentAndRootDirectoriesAreHandlesOfTheirOwn) {
    const std::string previous = CurrentDirectory();
    ASSERT_EQ(::chdir(folder.c_str()), 0);
    const win::Pid self = win::GetCurrentProcessId();
    const std::vector<std::uint64_t> values = SnapshotValues(self);
    EXPECT_NE(std::find(values.begin(), values.end(), kCwdValue), values.end());
    EXPECT_NE(std::find(values.begin(), values.end(), kRootValue), values.end());
    win::ScopedHandle process(win::OpenProcess(kScanAccess, false, self));
    ASSERT_TRUE(process);
    const std::pair<std::uint64_t, std::string> expected[] = {{kCwdValue, folder},
                                                              {kRootValue, "/"}};
    for (const auto& item : expected) {
        win::Handle copyValue = 0;
        ASSERT_TRUE(win::DuplicateHandle(process.value, static_cast<win::Handle>(item.first),
                                         win::GetCurrentProcess(), &copyValue, 0, false,
                                         win::kDuplicateSameAccess));
        win::ScopedHandle copy(copyValue);
        EXPECT_EQ(win::GetFileType(copy.value), win::kFileTypeDisk);
        EXPECT_EQ(FinalPath(copy.value), Wide(item.second));
    }
    ASSERT_EQ(::chdir(previous.c_str()), 0);
}

TEST_F(LinuxHandles, ACopyNeedsTheRightToCopyAndACopyOfAClosedDescriptorReadsNothing) {
    const win::Pid self = win::GetCurrentProcessId();
    win::Handle copyValue = 0;
    win::ScopedHandle limited(win::OpenProcess(win::kProcessQueryLimitedInformation, false, self));
    ASSERT_TRUE(limited);
    EXPECT_FALSE(win::DuplicateHandle(limited.value, 0, win::GetCurrentProcess(), &copyValue, 0,
                                      false, win::kDuplicateSameAccess));

    const int fd = ::open(Make("gone.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    win::ScopedHandle process(win::OpenProcess(kScanAccess, false, self));
    ASSERT_TRUE(win::DuplicateHandle(process.value, static_cast<win::Handle>(fd),
                                     win::GetCurrentProcess(), &copyValue, 0, false,
                                     win::kDuplicateSameAccess));
    win::ScopedHandle copy(copyValue);
    ::close(fd);
    EXPECT_EQ(win::GetFileType(copy.value), win::kFileTypeUnknown);
    EXPECT_EQ(win::GetFinalPathNameByHandleW(copy.value, nullptr, 0, 0), 0u);
}

// ---------------------------------------------------------------------------
// Identity and modules

TEST(LinuxIdentity, ImageAndAccountOfThisProcess) {
    win::ScopedHandle process(win::OpenProcess(kScanAccess, false, win::GetCurrentProcessId()));
    ASSERT_TRUE(process);
    const std::wstring image = Wide(ReadLink("/proc/self/exe"));
    wchar_t buffer[1024];
    std::uint32_t size = 1024;
    ASSERT_TRUE(win::QueryFullProcessImageNameW(process.value, 0, buffer, &size));
    EXPECT_EQ(std::wstring(buffer, size), image);
    size = static_cast<std::uint32_t>(image.size()); // no room for the terminator
    EXPECT_FALSE(win::QueryFullProcessImageNameW(process.value, 0, buffer, &size));

    win::Handle tokenValue = 0;
    ASSERT_TRUE(win::OpenProcessToken(process.value, win::kTokenQuery, &tokenValue));
    win::ScopedHandle token(tokenValue);
    std::uint32_t needed = 0;
    EXPECT_FALSE(win::GetTokenInformation(token.value, win::kTokenUser, nullptr, 0, &needed));
    ASSERT_GE(needed, sizeof(void*));
    std::vector<unsigned char> tokenUser(needed, 0);
    ASSERT_TRUE(
        win::GetTokenInformation(token.value, win::kTokenUser, tokenUser.data(), needed, &needed));
    const void* sid = nullptr;
    std::memcpy(&sid, tokenUser.data(), sizeof sid);

    const passwd* account = ::getpwuid(::getuid());
    ASSERT_NE(account, nullptr);
    const std::wstring expected = Wide(account->pw_name);
    wchar_t name[256];
    wchar_t domain[256];
    std::uint32_t nameLength = 1;
    std::uint32_t domainLength = 256;
    std::uint32_t use = 0;
    EXPECT_FALSE(
        win::LookupAccountSidW(nullptr, sid, name, &nameLength, domain, &domainLength, &use));
    EXPECT_EQ(nameLength, expected.size() + 1);
    nameLength = 256;
    domainLength = 256;
    ASSERT_TRUE(
        win::LookupAccountSidW(nullptr, sid, name, &nameLength, domain, &domainLength, &use));
    EXPECT_EQ(std::wstring(name, nameLength), expected);
    EXPECT_EQ(domainLength, 0u);
    EXPECT_FALSE(sys::Platform().accountHasDomain);
}

class LinuxModules : public TempFolderTest {};

TEST_F(LinuxModules, MappedFilesAreModulesAndANewlineInANameSurvives) {
    const std::string mapped = Make("line\nbreak.bin", std::string(4096, 'm'));
    const int fd = ::open(mapped.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    void* view = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    ASSERT_NE(view, MAP_FAILED);
    ::close(fd);

    win::ScopedHandle process(win::OpenProcess(kModuleAccess, false, win::GetCurrentProcessId()));
    ASSERT_TRUE(process);
    std::vector<win::Module> modules(2048);
    std::uint32_t needed = 0;
    ASSERT_TRUE(win::K32EnumProcessModules(
        process.value, modules.data(), static_cast<std::uint32_t>(modules.size() * 8), &needed));
    std::vector<std::wstring> names;
    for (std::uint32_t i = 0; i < needed / sizeof(win::Module); ++i) {
        wchar_t name[PATH_MAX];
        const std::uint32_t length =
            win::K32GetModuleFileNameExW(process.value, modules[i], name, PATH_MAX);
        ASSERT_GT(length, 0u);
        names.emplace_back(name, length);
    }
    const std::wstring image = Wide(ReadLink("/proc/self/exe"));
    EXPECT_EQ(std::count(names.begin(), names.end(), image), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), Wide(mapped)), 1);

    wchar_t cut[4];
    EXPECT_EQ(win::K32GetModuleFileNameExW(process.value, modules[0], cut, 4), 4u);
    EXPECT_EQ(std::wstring(cut, 4), names[0].substr(0, 4));
    ::munmap(view, 4096);
}

// ---------------------------------------------------------------------------
// Processes

// A child that waits for its input to end.
struct Child {
    pid_t pid = -1;
    int input = -1;
    Child() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            char unit;
            while (::read(ends[0], &unit, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(ends[0]);
        input = ends[1];
    }
    ~Child() {
        if (input >= 0) ::close(input);
        if (pid > 0) ::waitpid(pid, nullptr, 0);
    }
};

win::Pid FindKernelThread() {
    for (win::Pid pid = 2; pid < 200; ++pid) {
        std::string stat;
        const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY);
        if (fd < 0) continue;
        char buffer[1024];
        const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
        ::close(fd);
        if (n <= 0) continue;
        stat.assign(buffer, static_cast<std::size_t>(n));
        const char* p = std::strrchr(stat.c_str(), ')');
        if (p == nullptr) continue;
        unsigned long long flags = 0;
        if (std::sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %llu", &flags) == 1 &&
            (flags & 0x00200000) != 0)
            return pid;
    }
    return 0;
}

bool Listed(win::Pid pid) {
    std::vector<win::Pid> pids(65536);
    std::uint32_t returned = 0;
    EXPECT_TRUE(win::K32EnumProcesses(
        pids.data(), static_cast<std::uint32_t>(pids.size() * sizeof(win::Pid)), &returned));
    pids.resize(returned / sizeof(win::Pid));
    return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

TEST(LinuxProcesses, KernelThreadsAreNoProcesses) {
    const win::Pid thread = FindKernelThread();
    if (thread == 0) GTEST_SKIP() << "no kernel thread is visible here";
    EXPECT_FALSE(Listed(thread));
    for (const std::uint32_t access : {kScanAccess, kModuleAccess, kTerminateAccess})
        EXPECT_EQ(win::OpenProcess(access, false, thread), 0u) << access;
    EXPECT_TRUE(Listed(win::GetCurrentProcessId()));
}

TEST(LinuxProcesses, TerminationEndsTheInstanceThatWasOpenedAndNoOther) {
    Child child;
    ASSERT_GT(child.pid, 0);
    win::ScopedHandle process(win::OpenProcess(kTerminateAccess, false, child.pid));
    ASSERT_TRUE(process);
    std::uint64_t created = 0, unused = 0;
    ASSERT_TRUE(win::GetProcessTimes(process.value, &created, &unused, &unused, &unused));
    EXPECT_NE(created, 0u);
    EXPECT_EQ(win::WaitForSingleObject(process.value, 0), win::kWaitTimeout);

    ASSERT_TRUE(win::TerminateProcess(process.value, 1));
    EXPECT_EQ(win::WaitForSingleObject(process.value, 3000), win::kWaitObject0);
    int status = 0;
    ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    const pid_t gone = child.pid;
    child.pid = -1;

    // Once collected, the pid names no process: nothing opens it, and the
    // old handle signals nothing even if the pid were taken again.
    EXPECT_EQ(win::OpenProcess(kScanAccess, false, gone), 0u);
    EXPECT_EQ(win::OpenProcess(kTerminateAccess, false, gone), 0u);
    EXPECT_FALSE(win::TerminateProcess(process.value, 1));
    // Rights that were not asked for are not there.
    win::ScopedHandle scanOnly(win::OpenProcess(kScanAccess, false, win::GetCurrentProcessId()));
    EXPECT_FALSE(win::TerminateProcess(scanOnly.value, 1));
    EXPECT_EQ(win::WaitForSingleObject(scanOnly.value, 0), win::kWaitFailed);
}

// ---------------------------------------------------------------------------
// Console

// Puts a pipe in place of a standard stream for the life of the object.
struct Redirected {
    int stream;
    int saved;
    int ends[2] = {-1, -1};
    explicit Redirected(int which) : stream(which), saved(::dup(which)) {
        if (::pipe(ends) != 0) return;
        ::dup2(which == STDIN_FILENO ? ends[0] : ends[1], which);
    }
    ~Redirected() {
        ::dup2(saved, stream);
        ::close(saved);
        ::close(ends[0]);
        ::close(ends[1]);
    }
};

TEST(LinuxConsole, ReadsLinesAsBytesAndALastLineWithoutLineFeed) {
    Redirected input(STDIN_FILENO);
    const std::string fed = "y\n\n yes\r\ncaf\xe9\nlast";
    ASSERT_EQ(::write(input.ends[1], fed.data(), fed.size()), static_cast<ssize_t>(fed.size()));
    ::close(input.ends[1]);
    input.ends[1] = -1;
    const std::wstring expected[] = {L"y", L"", L" yes\r", Units({'c', 'a', 'f', 0xDCE9}), L"last"};
    for (const std::wstring& line : expected) {
        std::wstring read;
        ASSERT_TRUE(sys::ReadStdinLine(read));
        EXPECT_EQ(read, line);
    }
    std::wstring read = L"unchanged";
    EXPECT_FALSE(sys::ReadStdinLine(read));
}

// Standard output and standard error on one pipe, standard input on another,
// as when both streams of a run go to one file or one reader.
TEST(LinuxConsole, BothStreamsKeepTheirOrderAndAQuestionShowsBeforeItsAnswer) {
    int output[2];
    int input[2];
    ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    const int saved[3] = {::dup(STDIN_FILENO), ::dup(STDOUT_FILENO), ::dup(STDERR_FILENO)};
    ::dup2(input[0], STDIN_FILENO);
    ::dup2(output[1], STDOUT_FILENO);
    ::dup2(output[1], STDERR_FILENO);

    const std::string prompt = "Continue? (y/N): ";
    // The reader answers once the question has arrived; a question that
    // never arrives gets no answer but the end of the input.
    std::string shown;
    std::thread reader([&] {
        char buffer[4096];
        while (shown.size() < prompt.size() ||
               shown.compare(shown.size() - prompt.size(), prompt.size(), prompt) != 0) {
            pollfd item{output[0], POLLIN, 0};
            if (::poll(&item, 1, 30000) <= 0) break;
            const ssize_t n = ::read(output[0], buffer, sizeof buffer);
            if (n <= 0) break;
            shown.append(buffer, static_cast<std::size_t>(n));
        }
        if (shown.size() >= prompt.size() &&
            shown.compare(shown.size() - prompt.size(), prompt.size(), prompt) == 0) {
            EXPECT_EQ(::write(input[1], "y\n", 2), 2);
        }
        ::close(input[1]);
    });

    sys::WriteStdout(L"Locks: ");
    sys::WriteStdout(Units({'c', 'a', 'f', 0xDCE9, ' ', 0x20AC, 0x1F600}));
    sys::WriteStdout(L"\n");
    sys::FlushStdout();
    sys::WriteStderr(L"Kill failed: Pid=1\n");
    sys::FlushStderr();
    sys::WriteStdout(L"Killing: Pid=2\n");
    sys::FlushStdout();
    sys::WriteStdout(Wide(prompt));
    sys::FlushStdout();
    std::wstring answer;
    const bool answered = sys::ReadStdinLine(answer);
    reader.join();

    for (int stream = 0; stream < 3; ++stream) {
        ::dup2(saved[stream], stream);
        ::close(saved[stream]);
    }
    ::close(input[0]);
    ::close(output[0]);
    ::close(output[1]);
    EXPECT_EQ(shown, "Locks: caf\xe9 \xe2\x82\xac\xf0\x9f\x98\x80\n"
                     "Kill failed: Pid=1\n"
                     "Killing: Pid=2\n" +
                         prompt);
    EXPECT_TRUE(answered);
    EXPECT_EQ(answer, L"y");
}

TEST(LinuxPlatform, StatesTheLinuxFacts) {
    const sys::PlatformFacts& facts = sys::Platform();
    EXPECT_EQ(facts.separator, L'/');
    EXPECT_FALSE(facts.foldCase);
    EXPECT_FALSE(facts.slashStartsOption);
    EXPECT_EQ(facts.programName, L"latchsweep");
}

} // namespace
