// UTF-8 encoding and decoding, for the system layers that speak it, and the
// surrogate pairs of UTF-16 where wide text is 16 bits a unit (Windows).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sys {

inline void AppendUtf8(std::string& bytes, char32_t codePoint) {
    const auto code = static_cast<std::uint32_t>(codePoint);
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

struct Utf8Sequence {
    std::size_t length = 1; // bytes taken: the sequence, or its maximal ill-formed part
    char32_t codePoint = 0; // when valid
    bool valid = false;
};

// The sequence that starts at bytes[at]. Overlong forms, surrogates and
// values above U+10FFFF are ill-formed.
inline Utf8Sequence DecodeUtf8(std::string_view bytes, std::size_t at) {
    Utf8Sequence sequence;
    const auto lead = static_cast<unsigned char>(bytes[at]);
    if (lead < 0x80) {
        sequence.codePoint = lead;
        sequence.valid = true;
        return sequence;
    }
    std::size_t length = 0;
    std::uint32_t code = 0;
    unsigned char lowest = 0x80; // the range the second byte must lie in
    unsigned char highest = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0F;
        if (lead == 0xE0) lowest = 0xA0;  // no overlong forms
        if (lead == 0xED) highest = 0x9F; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07;
        if (lead == 0xF0) lowest = 0x90;  // no overlong forms
        if (lead == 0xF4) highest = 0x8F; // nothing above U+10FFFF
    } else {
        return sequence;
    }
    std::size_t taken = 1;
    while (taken < length && at + taken < bytes.size()) {
        const auto next = static_cast<unsigned char>(bytes[at + taken]);
        if (next < (taken == 1 ? lowest : 0x80) || next > (taken == 1 ? highest : 0xBF)) break;
        code = (code << 6) | (next & 0x3F);
        ++taken;
    }
    sequence.length = taken;
    sequence.valid = taken == length;
    if (sequence.valid) sequence.codePoint = static_cast<char32_t>(code);
    return sequence;
}

inline bool IsSurrogate(char32_t unit) {
    return unit >= 0xD800 && unit <= 0xDFFF;
}

// The character of wide text that starts at text[at], and how many units it
// takes. Where wchar_t is 16 bits, a high surrogate followed by a low one is
// joined into one code point; any other unit (a lone surrogate too) comes
// back as it is.
struct WideCharacter {
    char32_t codePoint = 0;
    std::size_t length = 1;
};
inline WideCharacter WideCharacterAt(std::wstring_view text, std::size_t at) {
    WideCharacter character;
    const auto unit = static_cast<char32_t>(static_cast<std::uint32_t>(text[at]));
    character.codePoint = unit;
    if (sizeof(wchar_t) == 2 && unit >= 0xD800 && unit <= 0xDBFF && at + 1 < text.size()) {
        const auto low = static_cast<char32_t>(static_cast<std::uint32_t>(text[at + 1]));
        if (low >= 0xDC00 && low <= 0xDFFF) {
            character.codePoint = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            character.length = 2;
        }
    }
    return character;
}

// Appends the code point as UTF-16: one unit, or a surrogate pair above U+FFFF.
inline void AppendUtf16(std::wstring& text, char32_t codePoint) {
    auto code = static_cast<std::uint32_t>(codePoint);
    if (code < 0x10000) {
        text.push_back(static_cast<wchar_t>(code));
    } else {
        code -= 0x10000;
        text.push_back(static_cast<wchar_t>(0xD800 + (code >> 10)));
        text.push_back(static_cast<wchar_t>(0xDC00 + (code & 0x3FF)));
    }
}

// UTF-8 to UTF-16. Each maximal ill-formed sequence (a stray continuation
// byte, a lead byte whose sequence breaks off, an overlong form, a surrogate,
// a value above U+10FFFF) becomes one U+FFFD.
inline std::wstring Utf16FromUtf8(std::string_view bytes) {
    std::wstring text;
    text.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const Utf8Sequence sequence = DecodeUtf8(bytes, i);
        if (sequence.valid)
            AppendUtf16(text, sequence.codePoint);
        else
            text.push_back(static_cast<wchar_t>(0xFFFD));
        i += sequence.length;
    }
    return text;
}

} // namespace sys
