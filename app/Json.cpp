#include "app/Json.h"

#include "app/Report.h"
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
// U+DC80..U+DCFF; such a unit is written as U+FFFD and its byte kept in
// bytes. UTF-16 pairs (16-bit wchar_t) are joined; any other unit that is no
// character becomes U+FFFD.
struct DocumentText {
    std::string text;
    std::string bytes;
    bool hasRawBytes = false;
};

DocumentText ToDocumentText(std::wstring_view wide) {
    DocumentText out;
    for (std::size_t i = 0; i < wide.size();) {
        const sys::WideCharacter character = sys::WideCharacterAt(wide, i);
        i += character.length;
        char32_t code = character.codePoint;
        if (sizeof(wchar_t) == 4 && code >= 0xDC80 && code <= 0xDCFF) {
            sys::AppendUtf8(out.text, kReplacement);
            out.bytes.push_back(static_cast<char>(code - 0xDC00));
            out.hasRawBytes = true;
            continue;
        }
        if (sys::IsSurrogate(code) || code > 0x10FFFF) code = kReplacement;
        sys::AppendUtf8(out.text, code);
        sys::AppendUtf8(out.bytes, code);
    }
    return out;
}

std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const char byte : bytes) {
        const auto value = static_cast<unsigned char>(byte);
        hex.push_back(digits[value >> 4]);
        hex.push_back(digits[value & 0xF]);
    }
    return hex;
}

// object[key] is the text, or null when it is empty (unknown); beside it
// keyBytes holds the exact bytes, in hex, when the text cannot say them.
void PutText(JsonDocument& object, const std::string& key, const std::wstring& text) {
    if (text.empty()) {
        object[key] = nullptr;
        return;
    }
    const DocumentText converted = ToDocumentText(text);
    object[key] = converted.text;
    if (converted.hasRawBytes) object[key + "Bytes"] = Hex(converted.bytes);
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

JsonDocument LockDocument(const HeldLock& lock) {
    JsonDocument object = JsonDocument::object();
    object["kind"] = lock.kind == LockKind::Flock   ? "flock"
                     : lock.kind == LockKind::Posix ? "posix"
                                                    : "ofd";
    object["mode"] = lock.write ? "write" : "read";
    object["start"] = lock.start;
    if (lock.toEnd)
        object["end"] = nullptr;
    else
        object["end"] = lock.end;
    return object;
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

JsonDocument TextArray(const std::vector<std::wstring>& texts) {
    JsonDocument array = JsonDocument::array();
    for (const std::wstring& text : texts)
        array.push_back(ToDocumentText(text).text);
    return array;
}

JsonDocument SystemHolderDocument(const SystemHolder& holder) {
    JsonDocument object = JsonDocument::object();
    object["kind"] = SystemKindName(holder.kind);
    PutText(object, "path", holder.path);
    PutText(object, "holder", holder.holder);
    PutText(object, "layer", holder.layer);
    object["mountedAt"] = TextArray(holder.mountedAt);
    object["release"] = TextArray(holder.release);
    return object;
}

JsonDocument ProcessDocument(const LockingProcess& process) {
    JsonDocument object = JsonDocument::object();
    object["pid"] = process.pid;
    PutText(object, "name", ImageName(process.exePath));
    PutText(object, "user", process.user);
    PutText(object, "exe", process.exePath);
    // One process can host several services (Windows): "service" is the
    // first, or null, with its exact bytes beside it where the text cannot
    // say them; "services" all of them, on every system.
    PutText(object, "service",
            process.services.empty() ? std::wstring() : process.services.front());
    object["services"] = TextArray(process.services);
    PutText(object, "container", process.container);
    JsonDocument holds = JsonDocument::array();
    for (std::size_t i = 0; i < process.lockedPaths.size(); ++i) {
        JsonDocument hold = JsonDocument::object();
        PutText(hold, "path", process.lockedPaths[i]);
        if (i < process.lockedHow.size())
            hold["how"] = HowName(process.lockedHow[i]);
        else
            hold["how"] = nullptr;
        // "lock" is the first lock held on the path, or null; "locks" all.
        JsonDocument locks = JsonDocument::array();
        for (const HeldLock& lock : process.locks)
            if (lock.path == process.lockedPaths[i]) locks.push_back(LockDocument(lock));
        hold["lock"] = locks.empty() ? JsonDocument(nullptr) : locks.front();
        hold["locks"] = std::move(locks);
        holds.push_back(std::move(hold));
    }
    object["holds"] = std::move(holds);
    return object;
}

} // namespace

JsonDocument ScanDocument(const ScanResult& scan) {
    JsonDocument document = JsonDocument::object();
    JsonDocument processes = JsonDocument::array();
    for (const LockingProcess& process : scan.processes)
        processes.push_back(ProcessDocument(process));
    document["processes"] = std::move(processes);
    JsonDocument system = JsonDocument::array();
    for (const SystemHolder& holder : scan.systemHolders)
        system.push_back(SystemHolderDocument(holder));
    document["systemHolders"] = std::move(system);
    document["notExamined"] = scan.notExamined;
    document["processesHidden"] = !scan.processesHiddenBy.empty();
    // 0 where handles are not read under a time limit: none is passed over.
    document["unreadHandles"] = scan.unreadHandles;
    // 0 where no lookup overran, or the system makes none that can.
    document["unreadLookups"] = scan.unreadLookups;
    document["heldUnseen"] = scan.heldUnseen;
    PutText(document, "failure", scan.failure);
    return document;
}

JsonDocument RunDocument(const std::wstring& typed, const ScanTarget& target,
                         const ScanResult& scan) {
    JsonDocument document = JsonDocument::object();
    document["schemaVersion"] = kJsonSchemaVersion;
    JsonDocument named = JsonDocument::object();
    PutText(named, "typed", typed);
    PutText(named, "resolved", target.path);
    document["target"] = std::move(named);
    JsonDocument members = ScanDocument(scan);
    for (auto& member : members.items())
        document[member.key()] = std::move(member.value());
    return document;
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

void AddEnding(JsonDocument& document, const Ending& ending) {
    document["gentle"] = ending.gentle;
    document["closed"] = ending.closed;
    document["ended"] = ending.ended;
    document["letGo"] = ending.letGo;
    JsonDocument notEnded = JsonDocument::array();
    for (const NotEndedProcess& process : ending.notEnded)
        notEnded.push_back({{"pid", process.pid}, {"why", WhyName(process.why)}});
    document["notEnded"] = std::move(notEnded);
    document["secondScan"] =
        ending.secondScan ? ScanDocument(*ending.secondScan) : JsonDocument(nullptr);
}

void AddWaiting(JsonDocument& document, const WaitResult& result) {
    const char* outcome = result.outcome == WaitOutcome::Unlocked      ? "unlocked"
                          : result.outcome == WaitOutcome::TimedOut    ? "timedOut"
                          : result.outcome == WaitOutcome::Interrupted ? "interrupted"
                                                                       : "scanFailed";
    document["outcome"] = outcome;
    document["waitedMs"] = result.waitedMs;
    document["lastScan"] = result.outcome == WaitOutcome::Unlocked ? JsonDocument(nullptr)
                                                                   : ScanDocument(result.lastScan);
}

void WriteDocument(const JsonDocument& document) {
    // Every text in the document is valid UTF-8 (see ToDocumentText), so the
    // library never meets an error here.
    const std::string text =
        document.dump(2, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
    sys::WriteStdout(std::wstring(text.begin(), text.end()));
    sys::WriteStdout(L"\n");
    sys::FlushStdout();
}
