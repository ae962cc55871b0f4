#include "app/Json.h"

#include "app/Report.h"
#include "core/PathRules.h"
#include "core/System.h"
#include "core/Utf8.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// A text of the program as the document carries it: valid UTF-8, and the
// exact bytes where the text cannot say them. On Linux (32-bit wchar_t) a
// name that is not valid UTF-8 arrives with each of its raw bytes as a unit
// U+DC80..U+DCFF; such a unit is written as U+FFFD and its byte kept in the
// bytes. UTF-16 pairs (16-bit wchar_t) are joined; any other unit that is no
// character becomes U+FFFD.
bool IsRawByte(char32_t code) {
    return sizeof(wchar_t) == 4 && code >= 0xDC80 && code <= 0xDCFF;
}

char32_t DocumentCharacter(char32_t code) {
    if (IsRawByte(code) || sys::IsSurrogate(code) || code > 0x10FFFF) return kReplacement;
    return code;
}

void WriteDocumentText(JsonWriter& writer, std::wstring_view wide) {
    BeginText(writer);
    for (std::size_t i = 0; i < wide.size();) {
        const sys::WideCharacter character = sys::WideCharacterAt(wide, i);
        i += character.length;
        TextCharacter(writer, DocumentCharacter(character.codePoint));
    }
    EndText(writer);
}

bool IsAscii(std::string_view bytes) {
    std::uint32_t any = 0;
    for (const char byte : bytes)
        any |= static_cast<unsigned char>(byte);
    return !bytes.empty() && any < 0x80;
}

bool HasRawBytes(std::wstring_view wide) {
    for (const wchar_t unit : wide)
        if (IsRawByte(static_cast<char32_t>(unit))) return true;
    return false;
}

std::string DocumentBytes(std::wstring_view wide) {
    std::string bytes;
    for (std::size_t i = 0; i < wide.size();) {
        const sys::WideCharacter character = sys::WideCharacterAt(wide, i);
        i += character.length;
        if (IsRawByte(character.codePoint))
            bytes.push_back(static_cast<char>(character.codePoint - 0xDC00));
        else
            sys::AppendUtf8(bytes, DocumentCharacter(character.codePoint));
    }
    return bytes;
}

void Hex(JsonWriter& writer, const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    BeginText(writer);
    for (const char byte : bytes) {
        const auto value = static_cast<unsigned char>(byte);
        TextCharacter(writer, digits[value >> 4]);
        TextCharacter(writer, digits[value & 0xF]);
    }
    EndText(writer);
}

// The member key: the text, or null when it is empty (unknown); after it
// keyBytes holds the exact bytes, in hex, when the text cannot say them.
void PutText(JsonWriter& writer, const std::string& key, const std::wstring& text) {
    Name(writer, key);
    if (text.empty()) {
        Null(writer);
        return;
    }
    WriteDocumentText(writer, text);
    if (!HasRawBytes(text)) return;
    Name(writer, key + "Bytes");
    Hex(writer, DocumentBytes(text));
}

void Pids(JsonWriter& writer, const char* key, const std::vector<Pid>& pids) {
    Name(writer, key);
    BeginArray(writer);
    for (const Pid pid : pids)
        Number(writer, pid);
    EndArray(writer);
}

const char* HowName(HoldKind how) {
    switch (how) {
    case HoldKind::Open:
        return "open";
    case HoldKind::Cwd:
        return "cwd";
    case HoldKind::Root:
        return "root";
    case HoldKind::Mapped:
        return "mapped";
    case HoldKind::Ring:
        return "ioUring";
    }
    return "open";
}

void WriteLock(JsonWriter& writer, const HeldLock& lock) {
    BeginObject(writer);
    Name(writer, "kind");
    Text(writer, lock.kind == LockKind::Flock   ? "flock"
                 : lock.kind == LockKind::Posix ? "posix"
                                                : "ofd");
    Name(writer, "mode");
    Text(writer, lock.write ? "write" : "read");
    Name(writer, "start");
    Number(writer, lock.start);
    Name(writer, "end");
    if (lock.toEnd)
        Null(writer);
    else
        Number(writer, lock.end);
    EndObject(writer);
}

const char* SystemKindName(SystemHoldKind kind) {
    switch (kind) {
    case SystemHoldKind::Swap:
        return "swap";
    case SystemHoldKind::LoopDevice:
        return "loopDevice";
    case SystemHoldKind::MountPoint:
        return "mountPoint";
    case SystemHoldKind::OverlayLayer:
        return "overlayLayer";
    case SystemHoldKind::Interpreter:
        return "interpreter";
    case SystemHoldKind::SystemProcess:
        return "system";
    }
    return "system";
}

void Texts(JsonWriter& writer, const char* key, const std::vector<std::wstring>& texts) {
    Name(writer, key);
    BeginArray(writer);
    for (const std::wstring& text : texts)
        WriteDocumentText(writer, text);
    EndArray(writer);
}

void WriteSystemHolder(JsonWriter& writer, const SystemHolder& holder) {
    BeginObject(writer);
    Name(writer, "kind");
    Text(writer, SystemKindName(holder.kind));
    PutText(writer, "path", holder.path);
    PutText(writer, "holder", holder.holder);
    PutText(writer, "layer", holder.layer);
    Texts(writer, "mountedAt", holder.mountedAt);
    Texts(writer, "release", holder.release);
    EndObject(writer);
}

void WriteProcess(JsonWriter& writer, const LockingProcess& process) {
    BeginObject(writer);
    Name(writer, "pid");
    Number(writer, process.pid);
    PutText(writer, "name", ImageName(process.exePath));
    PutText(writer, "user", process.user);
    PutText(writer, "exe", process.exePath);
    // One process can host several services (Windows): "service" is the
    // first, or null, with its exact bytes beside it where the text cannot
    // say them; "services" all of them, on every system.
    PutText(writer, "service",
            process.services.empty() ? std::wstring() : process.services.front());
    Texts(writer, "services", process.services);
    PutText(writer, "container", process.container);
    Name(writer, "holds");
    BeginArray(writer);
    const bool native = process.lockedPaths.empty();
    for (std::size_t i = 0; i < LockedPathCount(process); ++i) {
        BeginObject(writer);
        // A path kept as the system's bytes is written from them where they
        // are ASCII, which the document writes as it would their wide text;
        // it is made wide text only where that is needed.
        std::wstring widened;
        const std::wstring& wide = native ? widened : process.lockedPaths[i];
        const std::string_view bytes = native ? NativePathAt(process.nativePaths, i) : "";
        if (native && IsAscii(bytes)) {
            Name(writer, "path");
            Text(writer, bytes);
            if (!process.locks.empty()) widened = sys::WideFromNative(bytes);
        } else {
            if (native) widened = sys::WideFromNative(bytes);
            PutText(writer, "path", wide);
        }
        Name(writer, "how");
        if (i < process.lockedHow.size())
            Text(writer, HowName(process.lockedHow[i]));
        else
            Null(writer);
        // "lock" is the first lock held on the path, or null; "locks" all.
        const HeldLock* first = nullptr;
        for (const HeldLock& lock : process.locks)
            if (lock.path == wide) {
                first = &lock;
                break;
            }
        Name(writer, "lock");
        if (first)
            WriteLock(writer, *first);
        else
            Null(writer);
        Name(writer, "locks");
        BeginArray(writer);
        for (const HeldLock& lock : process.locks)
            if (lock.path == wide) WriteLock(writer, lock);
        EndArray(writer);
        EndObject(writer);
    }
    EndArray(writer);
    EndObject(writer);
}

} // namespace

void WriteScan(JsonWriter& writer, const ScanResult& scan) {
    Name(writer, "processes");
    BeginArray(writer);
    for (const LockingProcess& process : scan.processes)
        WriteProcess(writer, process);
    EndArray(writer);
    Name(writer, "systemHolders");
    BeginArray(writer);
    for (const SystemHolder& holder : scan.systemHolders)
        WriteSystemHolder(writer, holder);
    EndArray(writer);
    Name(writer, "notExamined");
    Number(writer, scan.notExamined);
    Name(writer, "processesHidden");
    Bool(writer, !scan.processesHiddenBy.empty());
    // 0 where handles are not read under a time limit: none is passed over.
    Name(writer, "unreadHandles");
    Number(writer, scan.unreadHandles);
    // 0 where no lookup overran, or the system makes none that can.
    Name(writer, "unreadLookups");
    Number(writer, scan.unreadLookups);
    Name(writer, "heldUnseen");
    Bool(writer, scan.heldUnseen);
    PutText(writer, "failure", scan.failure);
}

void BeginRunDocument(JsonWriter& writer, const std::wstring& typed, const ScanTarget& target,
                      const ScanResult& scan) {
    BeginObject(writer);
    Name(writer, "schemaVersion");
    Number(writer, kJsonSchemaVersion);
    Name(writer, "target");
    BeginObject(writer);
    PutText(writer, "typed", typed);
    PutText(writer, "resolved", target.path);
    EndObject(writer);
    WriteScan(writer, scan);
}

namespace {

const char* WhyName(NotEndedWhy why) {
    switch (why) {
    case NotEndedWhy::Failed:
        return "failed";
    case NotEndedWhy::Critical:
        return "critical";
    case NotEndedWhy::Caller:
        return "caller";
    }
    return "failed";
}

} // namespace

void WriteEnding(JsonWriter& writer, const Ending& ending) {
    Name(writer, "gentle");
    Bool(writer, ending.gentle);
    Pids(writer, "closed", ending.closed);
    Pids(writer, "ended", ending.ended);
    Pids(writer, "letGo", ending.letGo);
    Name(writer, "notEnded");
    BeginArray(writer);
    for (const NotEndedProcess& process : ending.notEnded) {
        BeginObject(writer);
        Name(writer, "pid");
        Number(writer, process.pid);
        Name(writer, "why");
        Text(writer, WhyName(process.why));
        EndObject(writer);
    }
    EndArray(writer);
    Name(writer, "secondScan");
    if (ending.secondScan) {
        BeginObject(writer);
        WriteScan(writer, *ending.secondScan);
        EndObject(writer);
    } else {
        Null(writer);
    }
}

void WriteWaiting(JsonWriter& writer, const WaitResult& result) {
    const char* outcome = result.outcome == WaitOutcome::Unlocked      ? "unlocked"
                          : result.outcome == WaitOutcome::TimedOut    ? "timedOut"
                          : result.outcome == WaitOutcome::Interrupted ? "interrupted"
                                                                       : "scanFailed";
    Name(writer, "outcome");
    Text(writer, outcome);
    Name(writer, "waitedMs");
    Number(writer, result.waitedMs);
    Name(writer, "lastScan");
    if (result.outcome == WaitOutcome::Unlocked) {
        Null(writer);
        return;
    }
    BeginObject(writer);
    WriteScan(writer, result.lastScan);
    EndObject(writer);
}

void EndRunDocument(JsonWriter& writer) {
    EndObject(writer);
    EndDocument(writer);
}
