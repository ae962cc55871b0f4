// Text: the lossless conversion of bytes and the program's arguments.
#include "tests/linux/LinuxTestSupport.h"

#include "core/System.h"
#include "linux/Text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace lnxtest;

// Checks the conversion between bytes and wide strings in both directions. A valid UTF-8 sequence
// becomes one unit holding its code point, and a byte outside any valid sequence becomes 0xDC00
// plus its value, so names in other encodings survive. The later tests cover byte pairs
// exhaustively, units that no bytes produce, and program arguments.
TEST(LinuxText, DecodesUtf8AndCarriesEveryInvalidByteBackUnchanged) {
    struct Case {
        const char* what;
        std::string bytes;
        std::wstring wide;
    };
    // é as c3 a9 gives 0xE9, while the lone byte e9 gives 0xDC00 + 0xE9 = 0xDCE9. The sequence ed
    // b3 a9 would decode to that same 0xDCE9 and come back as the single byte e9, so its three
    // bytes are escaped one by one.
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
        EXPECT_EQ(lnx::WideFromBytes(c.bytes), c.wide) << c.what;
        EXPECT_EQ(lnx::BytesFromWide(c.wide), c.bytes) << c.what;
    }
}

TEST(LinuxText, EveryPairOfBytesSurvivesTheRoundTrip) {
    for (int first = 0; first < 256; ++first) {
        for (int second = 0; second < 256; ++second) {
            // The braces build a string of exactly two characters, so pairs with a zero byte keep
            // their length.
            const std::string bytes{static_cast<char>(first), static_cast<char>(second)};
            ASSERT_EQ(lnx::BytesFromWide(lnx::WideFromBytes(bytes)), bytes)
                << "bytes " << first << " " << second;
        }
    }
}

TEST(LinuxText, UnitsNoBytesDecodeToBecomeTheReplacementCharacter) {
    const std::string replacement = "\xef\xbf\xbd";
    EXPECT_EQ(lnx::BytesFromWide(Units({0xD800})), replacement);
    // 0xDC41 would stand for the byte 41, but that byte is valid ASCII and decodes to 'A', so no
    // input yields this unit.
    EXPECT_EQ(lnx::BytesFromWide(Units({0xDC41})), replacement); // escape of an ASCII byte
    EXPECT_EQ(lnx::BytesFromWide(Units({0x110000})), replacement);
}

TEST(LinuxText, ArgumentsKeepTheirBytes) {
    char program[] = "latchsweep";
    // One argument mixes an invalid byte with a valid four-byte character, so both ways of
    // decoding must work side by side.
    char name[] = "/tmp/caf\xe9 \xf0\x9f\x98\x80";
    char* argv[] = {program, name, nullptr};
    const std::vector<std::wstring> args = sys::ArgumentsFromNative(2, argv);
    ASSERT_EQ(args.size(), 2u);
    EXPECT_EQ(args[0], L"latchsweep");
    EXPECT_EQ(lnx::BytesFromWide(args[1]), name);
}

} // namespace
