/*
 * Lays out JSON text in the writer's buffer and passes it to standard output in blocks. Each value
 * and each member name first goes through BeginValue, which works out comma, line end and
 * indentation from the stack of open containers and the afterName flag. The buffer is measured
 * only when a container or a text closes, so a block can grow past kJsonBlockBytes. EndDocument
 * must come last, or the remainder stays in the buffer.
 */
#include "app/JsonWriter.h"

#include "core/System.h"
#include "core/Utf8.h"

#include <cinttypes>
#include <cstdio>

namespace {

// Passes a full block on to standard output.
void Spill(JsonWriter& writer) {
    if (writer.keepText || writer.text.size() < kJsonBlockBytes) return;
    // Widening byte by byte is right only while the buffer holds nothing but ASCII; a raw UTF-8
    // byte in it would come out as a wrong character.
    sys::WriteStdout(std::wstring(writer.text.begin(), writer.text.end()));
    sys::FlushStdout();
    writer.text.clear();
}

void Indent(JsonWriter& writer) {
    writer.text.push_back('\n');
    writer.text.append(2 * writer.open.size(), ' ');
}

// Before a value: the separator and the indentation of an array's element;
// an object's member had them before its name.
void BeginValue(JsonWriter& writer) {
    // Name has already placed the separator, so the flag is used up here and the value follows on
    // the same line.
    if (writer.afterName) {
        writer.afterName = false;
        return;
    }
    if (writer.open.empty()) return;
    if (writer.open.back()) writer.text.push_back(',');
    writer.open.back() = true;
    Indent(writer);
}

void Open(JsonWriter& writer, char bracket) {
    // Must run before the push: it marks the parent as having a member and indents to the parent's
    // depth.
    BeginValue(writer);
    writer.text.push_back(bracket);
    writer.open.push_back(false);
}

void Close(JsonWriter& writer, char bracket) {
    // Read before the pop, which also puts the closing bracket at the parent's depth. An empty
    // container stays on one line, as {} or [].
    const bool hadMembers = writer.open.back();
    writer.open.pop_back();
    if (hadMembers) Indent(writer);
    writer.text.push_back(bracket);
    Spill(writer);
}

void Escape(std::string& text, std::uint32_t unit) {
    static const char digits[] = "0123456789abcdef";
    text += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
        text.push_back(digits[(unit >> shift) & 0xF]);
}

} // namespace

void BeginObject(JsonWriter& writer) {
    Open(writer, '{');
}

void EndObject(JsonWriter& writer) {
    Close(writer, '}');
}

void BeginArray(JsonWriter& writer) {
    Open(writer, '[');
}

void EndArray(JsonWriter& writer) {
    Close(writer, ']');
}

void Name(JsonWriter& writer, std::string_view name) {
    BeginValue(writer);
    writer.text.push_back('"');
    writer.text.append(name); // the program's own names: ASCII, nothing to escape
    writer.text += "\": ";
    writer.afterName = true;
}

void Null(JsonWriter& writer) {
    BeginValue(writer);
    writer.text += "null";
}

void Bool(JsonWriter& writer, bool value) {
    BeginValue(writer);
    writer.text += value ? "true" : "false";
}

void Number(JsonWriter& writer, std::uint64_t value) {
    BeginValue(writer);
    // The largest 64-bit value has 20 digits, so it fits with its terminator.
    char digits[24];
    const int length = std::snprintf(digits, sizeof digits, "%" PRIu64, value);
    writer.text.append(digits, static_cast<std::size_t>(length));
}

void Text(JsonWriter& writer, std::string_view utf8) {
    BeginText(writer);
    for (std::size_t i = 0; i < utf8.size();) {
        const sys::Utf8Sequence sequence = sys::DecodeUtf8(utf8, i);
        i += sequence.length;
        TextCharacter(writer, sequence.valid ? sequence.codePoint : char32_t(0xFFFD));
    }
    EndText(writer);
}

void BeginText(JsonWriter& writer) {
    BeginValue(writer);
    writer.text.push_back('"');
}

void EscapedCharacter(JsonWriter& writer, char32_t codePoint) {
    std::string& text = writer.text;
    const auto code = static_cast<std::uint32_t>(codePoint);
    switch (code) {
    case '"':
        text += "\\\"";
        return;
    case '\\':
        text += "\\\\";
        return;
    case '\b':
        text += "\\b";
        return;
    case '\f':
        text += "\\f";
        return;
    case '\n':
        text += "\\n";
        return;
    case '\r':
        text += "\\r";
        return;
    case '\t':
        text += "\\t";
        return;
    default:
        break;
    }
    if (code >= 0x20 && code < 0x7F) {
        text.push_back(static_cast<char>(code));
    } else if (code < 0x10000) {
        Escape(text, code);
    } else {
        Escape(text, 0xD800 + ((code - 0x10000) >> 10));
        Escape(text, 0xDC00 + ((code - 0x10000) & 0x3FF));
    }
}

void EndText(JsonWriter& writer) {
    writer.text.push_back('"');
    Spill(writer);
}

void EndDocument(JsonWriter& writer) {
    writer.text.push_back('\n');
    if (writer.keepText) return;
    sys::WriteStdout(std::wstring(writer.text.begin(), writer.text.end()));
    sys::FlushStdout();
    writer.text.clear();
}
