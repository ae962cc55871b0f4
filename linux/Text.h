// Text as Linux hands it over: bytes, usually UTF-8, never guaranteed to be.
// The program's own text is wide (32-bit wchar_t here, one unit per code
// point). The two conversions are lossless both ways: valid UTF-8 decodes to
// its code points, and every byte of an ill-formed sequence becomes one unit
// in U+DC80..U+DCFF (U+DC00 plus the byte), which encodes back to that raw
// byte. A file name that is not valid UTF-8 therefore prints byte for byte
// and still matches itself.
#pragma once

#include <string>
#include <string_view>

namespace lnx {

std::wstring WideFromBytes(std::string_view bytes);
// Units that no byte sequence decodes to (other lone surrogates, values past
// U+10FFFF) encode as U+FFFD.
std::string BytesFromWide(std::wstring_view text);
// BytesFromWide, appended to what `bytes` holds.
void AppendBytesFromWide(std::string& bytes, std::wstring_view text);

} // namespace lnx
