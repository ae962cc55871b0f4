// A JSON document written as it goes: each value is laid out the moment it is
// given (two spaces a level, a member's name and ": " before its value, every
// character outside ASCII and every control character escaped as \uXXXX),
// and the text leaves for standard output in blocks of kJsonBlockBytes, so
// that no document, however long, is held whole in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

constexpr std::size_t kJsonBlockBytes = 64 * 1024;

struct JsonWriter {
    // The text not yet passed on; all of the document when keepText.
    std::string text;
    bool keepText = false;
    // For each object or array still open: whether it has a member yet.
    std::vector<bool> open;
    bool afterName = false; // a member's name is written, its value not yet
};

// Objects and arrays, opened and closed in the order of the document.
void BeginObject(JsonWriter& writer);
void EndObject(JsonWriter& writer);
void BeginArray(JsonWriter& writer);
void EndArray(JsonWriter& writer);

// The name of the next member of the open object; its value follows.
void Name(JsonWriter& writer, std::string_view name);

// Values: members after their Name, or elements of the open array.
void Null(JsonWriter& writer);
void Bool(JsonWriter& writer, bool value);
void Number(JsonWriter& writer, std::uint64_t value);
// A text given as valid UTF-8.
void Text(JsonWriter& writer, std::string_view utf8);
// A text given one character at a time, between BeginText and EndText.
void BeginText(JsonWriter& writer);
void EscapedCharacter(JsonWriter& writer, char32_t codePoint);
inline void TextCharacter(JsonWriter& writer, char32_t codePoint) {
    // Most characters of most names stand for themselves.
    if (codePoint >= 0x20 && codePoint < 0x7F && codePoint != '"' && codePoint != '\\')
        writer.text.push_back(static_cast<char>(codePoint));
    else
        EscapedCharacter(writer, codePoint);
}
void EndText(JsonWriter& writer);

// The document is complete: a line end after it, and all of it written out
// (unless keepText).
void EndDocument(JsonWriter& writer);
