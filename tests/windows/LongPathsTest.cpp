// The form of a path the file calls take at any length.
#include "windows/LongPaths.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(LongPaths, OnlyAPathOfMaxPathUnitsOrMoreTakesTheLongForm) {
    const std::wstring name259 = std::wstring(259 - 3, L'n');
    const std::wstring name260 = name259 + L"n";
    struct Case {
        std::wstring path, form;
    };
    for (const Case& c : {
             Case{L"C:\\Data\\a.txt", L"C:\\Data\\a.txt"},
             Case{L"C:\\" + name259, L"C:\\" + name259},
             Case{L"C:\\" + name260, L"\\\\?\\C:\\" + name260},
             Case{L"z:\\" + name260, L"\\\\?\\z:\\" + name260},
             Case{L"\\\\srv\\" + name260, L"\\\\?\\UNC\\srv\\" + name260},
             // Already of a form that takes any length, or none of the two.
             Case{L"\\\\?\\C:\\" + name260, L"\\\\?\\C:\\" + name260},
             Case{L"\\\\.\\pipe\\" + name260, L"\\\\.\\pipe\\" + name260},
             Case{L"\\\\\\" + name260, L"\\\\\\" + name260},
             Case{L"1:\\" + name260, L"1:\\" + name260},
             Case{L"Data\\" + name260, L"Data\\" + name260},
         })
        EXPECT_EQ(winsys::LongPathForm(c.path), c.form) << c.path.size();
}

} // namespace
