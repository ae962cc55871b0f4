// UTF-8 as the system layers read and write it.
#include "core/Utf8.h"

#include <gtest/gtest.h>

namespace {

struct DecodeCase {
    std::string bytes;
    std::size_t length;
    bool valid;
    char32_t codePoint;
};

TEST(Utf8, DecodeTakesOneSequenceOrItsLongestIllFormedPart) {
    for (const DecodeCase& c : {
             DecodeCase{"A", 1, true, U'A'},
             DecodeCase{"\xC3\xAB", 2, true, U'\u00EB'},
             DecodeCase{"\xE6\x97\xA5", 3, true, U'\u65E5'},
             DecodeCase{"\xF0\x9F\x98\x80", 4, true, U'\U0001F600'},
             DecodeCase{"\x80", 1, false, 0},             // a stray continuation byte
             DecodeCase{"\xC0\xAF", 1, false, 0},         // an overlong lead
             DecodeCase{"\xE0\x80\x80", 1, false, 0},     // overlong three-byte form
             DecodeCase{"\xED\xA0\x80", 1, false, 0},     // an encoded surrogate
             DecodeCase{"\xF4\x90\x80\x80", 1, false, 0}, // above U+10FFFF
             DecodeCase{"\xE6\x97", 2, false, 0},         // cut off at the end
             DecodeCase{"\xE6\x97Z", 2, false, 0},        // broken off by another character
             DecodeCase{"\xF5", 1, false, 0},
         }) {
        const sys::Utf8Sequence sequence = sys::DecodeUtf8(c.bytes, 0);
        EXPECT_EQ(sequence.length, c.length) << ::testing::PrintToString(c.bytes);
        EXPECT_EQ(sequence.valid, c.valid) << ::testing::PrintToString(c.bytes);
        if (c.valid) {
            EXPECT_EQ(sequence.codePoint, c.codePoint);
            std::string encoded;
            sys::AppendUtf8(encoded, c.codePoint);
            EXPECT_EQ(encoded, c.bytes);
        }
    }
}

} // namespace
