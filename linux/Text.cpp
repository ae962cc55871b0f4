#include "linux/Text.h"

#include "core/Utf8.h"

#include <cstdint>

namespace lnx {

namespace {
constexpr char32_t kEscapeBase = 0xDC00; // byte B reads as U+DC00 + B (B >= 0x80)
constexpr char32_t kReplacement = 0xFFFD;
} // namespace

std::wstring WideFromBytes(std::string_view bytes) {
    // Never more units than bytes: written in place, then cut to length.
    std::wstring text(bytes.size(), L'\0');
    std::size_t count = 0;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) { // ASCII, the usual case, unit for byte
            text[count++] = static_cast<wchar_t>(lead);
            ++i;
            continue;
        }
        const sys::Utf8Sequence sequence = sys::DecodeUtf8(bytes, i);
        if (sequence.valid) {
            text[count++] = static_cast<wchar_t>(sequence.codePoint);
        } else {
            for (std::size_t k = 0; k < sequence.length; ++k)
                text[count++] =
                    static_cast<wchar_t>(kEscapeBase + static_cast<unsigned char>(bytes[i + k]));
        }
        i += sequence.length;
    }
    text.resize(count);
    return text;
}

void AppendBytesFromWide(std::string& bytes, std::wstring_view text) {
    const std::size_t start = bytes.size();
    bytes.resize(start + text.size());
    char* out = &bytes[start];
    // All ASCII, the usual case: byte for unit, in two passes the compiler
    // turns into vector code.
    std::uint32_t any = 0;
    for (const wchar_t unit : text)
        any |= static_cast<std::uint32_t>(unit);
    if (any < 0x80) {
        for (std::size_t i = 0; i < text.size(); ++i)
            out[i] = static_cast<char>(text[i]);
        return;
    }
    // Otherwise the leading run of ASCII in place, then unit by unit.
    std::size_t ascii = 0;
    while (ascii < text.size() && static_cast<std::uint32_t>(text[ascii]) < 0x80) {
        out[ascii] = static_cast<char>(text[ascii]);
        ++ascii;
    }
    bytes.resize(start + ascii);
    for (const wchar_t unit : text.substr(ascii)) {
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
        sys::AppendUtf8(bytes, code);
    }
}

std::string BytesFromWide(std::wstring_view text) {
    std::string bytes;
    AppendBytesFromWide(bytes, text);
    return bytes;
}

} // namespace lnx
