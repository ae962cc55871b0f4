#include "app/Report.h"

#include "core/PathRules.h"
#include "core/System.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

std::wstring Count(std::uint64_t count, const wchar_t* one, const wchar_t* many) {
    return std::to_wstring(count) + L" " + (count == 1 ? one : many);
}

bool IsControl(wchar_t unit) {
    return unit < 0x20 || (unit >= 0x7F && unit <= 0x9F);
}

// The format characters that reorder or hide text on a terminal: the Arabic
// letter mark, the left-to-right and right-to-left marks, the embeddings and
// overrides, and the isolates. Quoted as control characters are, so that a
// name shows as what it is.
bool IsBidiFormat(wchar_t unit) {
    const auto code = static_cast<std::uint32_t>(unit);
    return code == 0x061C || code == 0x200E || code == 0x200F ||
           (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

// Whether any unit is a control or such a format character, in one pass
// without branches that the compiler turns into vector code: most names have
// none. The format characters all lie in U+0600-U+27FF; a unit there is
// looked at again.
bool HasControl(std::wstring_view text) {
    std::uint32_t found = 0;
    std::uint32_t maybeFormat = 0;
    for (const wchar_t unit : text) {
        const auto code = static_cast<std::uint32_t>(unit);
        found |= static_cast<std::uint32_t>(code < 0x20) |
                 static_cast<std::uint32_t>(code - 0x7F < 0x21);
        maybeFormat |= static_cast<std::uint32_t>(code - 0x61C < 0x2069 - 0x61C + 1);
    }
    if (found != 0) return true;
    if (maybeFormat == 0) return false;
    for (const wchar_t unit : text)
        if (IsBidiFormat(unit)) return true;
    return false;
}

constexpr std::wstring_view kQuotedStart = L"$'";
constexpr std::string_view kQuotedStartBytes = "$'"; // the same, as bytes

// Whether the bytes are printable ASCII alone, in one pass without branches
// that the compiler turns into vector code.
bool PrintableAscii(std::string_view bytes) {
    std::uint32_t outside = 0;
    for (const char byte : bytes) {
        const auto unit = static_cast<std::uint32_t>(static_cast<unsigned char>(byte));
        outside |= static_cast<std::uint32_t>(unit - 0x20 > 0x7E - 0x20);
    }
    return outside == 0;
}

// Whether a path kept as the system's bytes shows as those bytes: printable
// ASCII alone (known of all of a process's paths at once, where they all
// are), not starting as a quoted text does. Any other goes the way of wide
// text, and shows as it always has.
bool ShownAsBytes(std::string_view bytes, bool printable) {
    return (printable || PrintableAscii(bytes)) &&
           bytes.compare(0, kQuotedStartBytes.size(), kQuotedStartBytes) != 0;
}

} // namespace

void Out(const std::wstring& line) {
    sys::WriteStdout(line);
    sys::WriteStdout(L"\n");
    sys::FlushStdout();
}

void Err(const std::wstring& line) {
    sys::WriteStderr(line);
    sys::WriteStderr(L"\n");
    sys::FlushStderr();
}

std::wstring ImageName(const std::wstring& exePath) {
    const std::size_t slash = exePath.find_last_of(L"\\/");
    return slash == std::wstring::npos ? exePath : exePath.substr(slash + 1);
}

namespace {

// Appends the text as Shown gives it, without a copy where it needs no quotes.
void AppendShown(std::wstring& out, std::wstring_view text) {
    if (!HasControl(text) && text.compare(0, kQuotedStart.size(), kQuotedStart) != 0) {
        out.append(text);
        return;
    }
    static const wchar_t digits[] = L"0123456789abcdef";
    out.append(kQuotedStart);
    for (const wchar_t unit : text) {
        if (unit == L'\\' || unit == L'\'') {
            out.push_back(L'\\');
            out.push_back(unit);
        } else if (unit < 0x80 && IsControl(unit)) {
            out.append(L"\\x");
            out.push_back(digits[unit >> 4]);
            out.push_back(digits[unit & 0xF]);
        } else if (IsControl(unit) || IsBidiFormat(unit)) {
            const auto code = static_cast<std::uint32_t>(unit);
            out.append(L"\\u");
            for (int shift = 12; shift >= 0; shift -= 4)
                out.push_back(digits[(code >> shift) & 0xF]);
        } else {
            out.push_back(unit);
        }
    }
    out.push_back(L'\'');
}

} // namespace

std::wstring Shown(const std::wstring& text) {
    std::wstring shown;
    AppendShown(shown, text);
    return shown;
}

namespace {

// How a lock line names the lock: "POSIX write on PATH", "flock read on
// bytes 5-14 of PATH", "OFD write on bytes from 100 of PATH".
std::wstring LockText(const HeldLock& lock) {
    const wchar_t* kind = lock.kind == LockKind::Flock   ? L"flock"
                          : lock.kind == LockKind::Posix ? L"POSIX"
                                                         : L"OFD";
    std::wstring text = std::wstring(kind) + (lock.write ? L" write on " : L" read on ");
    if (lock.start == 0 && lock.toEnd) return text;
    if (lock.toEnd) return text + L"bytes from " + std::to_wstring(lock.start) + L" of ";
    return text + L"bytes " + std::to_wstring(lock.start) + L"-" + std::to_wstring(lock.end) +
           L" of ";
}

// A system holder's line after its two leading blanks.
std::wstring SystemHolderText(const SystemHolder& holder) {
    std::wstring text;
    const auto join = [](const std::vector<std::wstring>& parts, const wchar_t* between) {
        std::wstring joined;
        for (const std::wstring& part : parts)
            joined += (joined.empty() ? L"" : between) + Shown(part);
        return joined;
    };
    switch (holder.kind) {
    case SystemHoldKind::Swap:
        text = L"Swap: " + Shown(holder.path);
        break;
    case SystemHoldKind::LoopDevice:
        text = L"Loop device " + Shown(holder.holder) + L": " + Shown(holder.path);
        if (!holder.mountedAt.empty()) text += L", mounted at " + join(holder.mountedAt, L", ");
        break;
    case SystemHoldKind::MountPoint:
        text = L"Mount point: " + Shown(holder.path);
        break;
    case SystemHoldKind::OverlayLayer:
        text = L"Overlay layer: " + Shown(holder.path) +
               (holder.inLayer ? L", in the " : L", the ") + Shown(holder.layer) +
               L" layer of the overlay at " + Shown(holder.holder);
        break;
    case SystemHoldKind::Interpreter:
        text = L"Interpreter: " + Shown(holder.path) + L", kept open by the binfmt_misc entry " +
               Shown(holder.holder);
        break;
    case SystemHoldKind::SystemProcess:
        text = L"System process (Pid=4): " + Shown(holder.path) +
               L", held by the system itself: a driver, a mounted disk image or the paging file";
        break;
    }
    if (!holder.release.empty()) text += L" (" + join(holder.release, L"; ") + L")";
    return text;
}

} // namespace

void PrintProcesses(const std::vector<LockingProcess>& processes, bool toStderr) {
    const auto write = toStderr ? sys::WriteStderr : sys::WriteStdout;
    const auto writeNative = toStderr ? sys::WriteStderrNative : sys::WriteStdoutNative;
    const auto flush = toStderr ? sys::FlushStderr : sys::FlushStdout;
    // A folder can be held through hundreds of thousands of paths: their lines
    // go out a block at a time, not one console call per piece of each.
    constexpr std::size_t kBlockUnits = 32 * 1024;
    constexpr std::wstring_view kLocks = L"  Locks: ";
    constexpr std::string_view kLocksBytes = "  Locks: "; // the same, as bytes
    std::wstring block;
    block.reserve(2 * kBlockUnits);
    // The Locks lines of paths kept as the system's bytes, made of those
    // bytes; each block goes out after the wide one before it.
    std::string native;
    // Each line: its head, then the text as shown (quoted where it must be).
    const auto line = [&block, write, flush](std::wstring_view head, std::wstring_view text) {
        block.append(head);
        AppendShown(block, text);
        block.push_back(L'\n');
        if (block.size() < kBlockUnits) return;
        write(block);
        flush();
        block.clear();
    };
    for (const LockingProcess& process : processes) {
        const std::wstring name = ImageName(process.exePath);
        line(L"Pid=",
             std::to_wstring(process.pid) + L" Name=" +
                 (name.empty() ? std::wstring(L"<unknown>") : Shown(name)) + L" User=" +
                 (process.user.empty() ? std::wstring(L"<unknown>") : Shown(process.user)));
        if (!process.exePath.empty()) line(L"  Exe: ", process.exePath);
        for (const std::wstring& service : process.services)
            line(L"  Service: ", service);
        if (!process.container.empty()) line(L"  Container: ", process.container);
        for (const std::wstring& path : process.lockedPaths)
            line(kLocks, path);
        if (process.lockedPaths.empty() && !process.nativePaths.ends.empty()) {
            write(block);
            block.clear();
            const bool printable = PrintableAscii(process.nativePaths.bytes);
            for (std::size_t i = 0; i < process.nativePaths.ends.size(); ++i) {
                const std::string_view path = NativePathAt(process.nativePaths, i);
                if (!ShownAsBytes(path, printable)) {
                    writeNative(native);
                    native.clear();
                    line(kLocks, sys::WideFromNative(path));
                    write(block);
                    block.clear();
                    continue;
                }
                native.append(kLocksBytes).append(path).push_back('\n');
                if (native.size() < kBlockUnits) continue;
                writeNative(native);
                native.clear();
                flush();
            }
            writeNative(native);
            native.clear();
            flush();
        }
        for (const HeldLock& lock : process.locks)
            line(L"  Lock: " + LockText(lock), lock.path);
    }
    write(block);
    flush();
}

void PrintSystemHolders(const std::vector<SystemHolder>& holders) {
    if (holders.empty()) return;
    std::wstring block = L"Held by the system:\n";
    for (const SystemHolder& holder : holders)
        block += L"  " + SystemHolderText(holder) + L"\n";
    sys::WriteStdout(block);
    sys::FlushStdout();
}

bool FoundHolders(const ScanResult& scan) {
    return !scan.processes.empty() || !scan.systemHolders.empty();
}

void PrintUnexamined(const ScanResult& scan) {
    // Some processes refuse even an administrator or root: the count is always
    // told, the advice to gain rights only to a caller who lacks them.
    const bool fullRights = sys::RunsWithFullRights();
    const std::uint64_t otherReasons = scan.notExaminedTimedOut + scan.notExaminedLongPaths;
    const std::uint64_t forRights =
        scan.notExamined > otherReasons ? scan.notExamined - otherReasons : 0;
    if (forRights > 0) {
        const std::wstring count = Count(forRights, L"process", L"processes");
        if (fullRights)
            Err(count + L" could not be examined, even with this account's rights.");
        else
            Err(count + L" could not be examined with this account's rights; run as " +
                std::wstring(sys::Platform().fullRightsAccount) + L" to include " +
                (forRights == 1 ? L"it." : L"them."));
    }
    if (!scan.processesHiddenBy.empty())
        Err(L"The processes of other accounts are hidden from this account (" +
            scan.processesHiddenBy + L") and could not be examined; run as " +
            std::wstring(sys::Platform().fullRightsAccount) + L" to include them.");
    if (scan.notExaminedTimedOut > 0)
        Err(Count(scan.notExaminedTimedOut, L"process", L"processes") +
            L" could not be examined: a filesystem did not answer in time.");
    if (scan.notExaminedLongPaths > 0)
        Err(Count(scan.notExaminedLongPaths, L"process", L"processes") +
            L" could not be examined: paths too long to read.");
    if (scan.unreadHandles > 0)
        Err(Count(scan.unreadHandles, L"handle", L"handles") +
            L" did not answer in time and could not be examined; a process holding the "
            L"target through " +
            (scan.unreadHandles == 1 ? L"it" : L"them") + L" is not listed.");
    if (scan.unreadLookups > 0)
        Err(Count(scan.unreadLookups, L"lookup", L"lookups") +
            L" of an image path, an account or a file name did not answer in time; what " +
            (scan.unreadLookups == 1 ? L"it" : L"they") + L" would have told is left out.");
}

bool PrintScanFailure(const ScanResult& scan) {
    if (scan.failure.empty()) return false;
    Err(L"Cannot tell what holds the target: " + Shown(scan.failure) + L".");
    return true;
}

bool StillHeld(const ScanResult& scan) {
    return FoundHolders(scan) || scan.heldUnseen;
}

void PrintLastScan(const ScanResult& lastScan) {
    if (!StillHeld(lastScan)) {
        Out(L"Unlocked.");
    } else {
        Err(L"Still locked by:");
        PrintProcesses(lastScan.processes);
        PrintSystemHolders(lastScan.systemHolders);
        if (lastScan.heldUnseen) PrintHeldUnseen(true);
    }
    PrintUnexamined(lastScan);
}

void PrintHeldUnseen(bool still) {
    Err(std::wstring(L"A process that this account cannot see ") + (still ? L"still " : L"") +
        L"holds the target" +
        (sys::RunsWithFullRights()
             ? L"."
             : L"; run as " + std::wstring(sys::Platform().fullRightsAccount) + L" to see it."));
}
