// The matching rule of paths, and the set of distinct paths a process holds.
#include "core/PathRules.h"
#include "tests/TestSupport.h"

namespace {

// One row of the matching table. Directory targets are written with a trailing backslash, which
// the rows rely on.
struct MatchCase {
    std::wstring target;
    bool isDirectory;
    std::wstring candidate;
    bool matches;
};

class MatchTest : public FakeWorldTest, public ::testing::WithParamInterface<MatchCase> {};

TEST_P(MatchTest, Windows) {
    const MatchCase& c = GetParam();
    // The candidate goes first and the target second; both carry paths, so keep the order in mind
    // when editing.
    EXPECT_EQ(PathMatchesTarget(c.candidate, ScanTarget{c.target, c.isDirectory}), c.matches);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MatchTest,
    ::testing::Values(MatchCase{L"C:\\Data\\", true, L"c:\\data\\sub\\x.txt", true},
                      MatchCase{L"C:\\Data\\", true, L"C:\\DATA", true},
                      MatchCase{L"C:\\Data\\", true, L"C:\\Database\\x.txt", false},
                      MatchCase{L"C:\\Data\\", true, L"C:\\Dat", false},
                      MatchCase{L"C:\\", true, L"C:\\Windows\\x.dll", true},
                      MatchCase{L"C:\\", true, L"C:", true},
                      MatchCase{L"C:\\", true, L"D:\\x", false},
                      MatchCase{L"C:\\Data\\a.txt", false, L"c:\\DATA\\A.TXT", true},
                      MatchCase{L"C:\\Data\\a.txt", false, L"C:\\Data\\a.txt.bak", false},
                      MatchCase{L"C:\\Data\\a.txt", false, L"C:\\Data", false},
                      MatchCase{L"C:\\Data\\\u00C4.txt", false, L"C:\\Data\\\u00E4.txt", false},
                      MatchCase{L"C:\\\u00C4\\", true, L"C:\\\u00E4\\x", false}));

TEST_F(FakeWorldTest, AddUniquePathKeepsFirstSeenOrderAndCase) {
    PathSet paths;
    // Six paths go in and four stay: the third and fourth repeat the first two in another case,
    // and the spelling seen first is kept.
    for (const wchar_t* path : {L"C:\\Data\\b.txt", L"C:\\Data\\A.txt", L"c:\\data\\B.TXT",
                                L"C:\\Data\\a.txt", L"C:\\Data\\\u00E4", L"C:\\Data\\\u00C4"})
        AddUniquePath(paths, path);
    EXPECT_EQ(paths.ordered, (std::vector<std::wstring>{L"C:\\Data\\b.txt", L"C:\\Data\\A.txt",
                                                        L"C:\\Data\\\u00E4", L"C:\\Data\\\u00C4"}));
    // Under these rules case counts, so /a/x and /a/X are two paths and only the exact repeat is
    // dropped.
    fake::UseLinuxRules();
    PathSet exact;
    AddUniquePath(exact, L"/a/x");
    AddUniquePath(exact, L"/a/X");
    AddUniquePath(exact, L"/a/x");
    EXPECT_EQ(exact.ordered, (std::vector<std::wstring>{L"/a/x", L"/a/X"}));
}

// Kept as the system's bytes: compared exactly, each once, in first-seen
// order through many growths of the index, and read back as the record's
// paths in either form.
TEST_F(FakeWorldTest, NativePathsAreKeptOnceInOneBlock) {
    NativePathSet paths;
    EXPECT_EQ(AddUniqueNativePath(paths, "/a/x", HoldKind::Cwd), 0u);
    EXPECT_EQ(AddUniqueNativePath(paths, "/a/X"), 1u);
    // The result is the path's index, whether new or already held. The kind given first stays:
    // lockedHow[0] below is still Cwd, not Mapped.
    EXPECT_EQ(AddUniqueNativePath(paths, "/a/x", HoldKind::Mapped), 0u);
    for (int i = 0; i < 3000; ++i)
        AddUniqueNativePath(paths, "/d/file-" + std::to_string(i));
    // Two paths came before the files, so file-i has index i + 2, for example 1236 for file-1234.
    for (int i = 2999; i >= 0; --i)
        EXPECT_EQ(AddUniqueNativePath(paths, "/d/file-" + std::to_string(i)),
                  static_cast<std::size_t>(i) + 2);
    LockingProcess record;
    MoveNativePathsInto(paths, record);
    ASSERT_EQ(LockedPathCount(record), 3002u);
    EXPECT_EQ(record.lockedHow.size(), 3002u);
    EXPECT_EQ(record.lockedHow[0], HoldKind::Cwd);
    EXPECT_EQ(NativePathAt(record.nativePaths, 1), "/a/X");
    EXPECT_EQ(NativePathAt(record.nativePaths, 1236), "/d/file-1234");
    // Widening moves the paths to lockedPaths in the same order and empties the native form, so
    // the count stays 3002.
    WidenLockedPaths(record);
    EXPECT_TRUE(record.nativePaths.ends.empty());
    ASSERT_EQ(LockedPathCount(record), 3002u);
    EXPECT_EQ(record.lockedPaths[2], L"/d/file-0");
    EXPECT_EQ(record.lockedPaths[3001], L"/d/file-2999");
}

// Through many growths of the index, every path is found again in any case,
// and none is kept twice.
TEST_F(FakeWorldTest, AddUniquePathKeepsEachPathOnceAsTheSetGrows) {
    PathSet paths;
    for (int i = 0; i < 3000; ++i)
        AddUniquePath(paths, L"C:\\Data\\file-" + std::to_wstring(i) + L".txt");
    // A repeat missed after the index grew would push the size above 3000.
    for (int i = 2999; i >= 0; --i)
        AddUniquePath(paths, L"c:\\DATA\\FILE-" + std::to_wstring(i) + L".TXT");
    ASSERT_EQ(paths.ordered.size(), 3000u);
    EXPECT_EQ(paths.ordered[1234], L"C:\\Data\\file-1234.txt");
    // This spelling mixes the two added above, so it equals neither exactly.
    for (int i = 0; i < 3000; i += 7)
        EXPECT_TRUE(ContainsPath(paths, L"C:\\DATA\\file-" + std::to_wstring(i) + L".txt"));
    EXPECT_FALSE(ContainsPath(paths, L"C:\\Data\\file-3000.txt"));
}

} // namespace
