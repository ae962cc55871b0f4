/*
 * Turns the command line into the options of a run in one pass from left to right, then checks
 * which options may stand together once all are known, so their order does not matter to those
 * checks. Any argument that ends the run returns nothing at once, leaving the rest unread. Options
 * that carry an argument's text keep it as typed, both to quote it in messages and to mark that it
 * was given.
 */
#include "app/Arguments.h"

#include "app/Report.h"
#include "app/Version.h"
#include "core/System.h"

#include <cstdint>
#include <string>

namespace {

constexpr std::uint64_t kMostWaitSeconds = 0xFFFFFFFF;
constexpr std::uint64_t kMostGentleSeconds = 3600;

bool IsOption(const std::wstring& arg) {
    if (arg.empty()) return false;
    // A lone "-" counts as an option too. The slash depends on the platform because elsewhere it
    // begins an absolute path.
    return arg[0] == L'-' || (arg[0] == L'/' && sys::Platform().slashStartsOption);
}

// SECONDS of an option such as --wait=SECONDS: a whole number from 0 to
// most, in decimal digits only.
bool ParseSeconds(const std::wstring& text, std::uint64_t most, std::uint64_t& seconds) {
    if (text.empty() || text.size() > 20) return false;
    std::uint64_t value = 0;
    for (const wchar_t unit : text) {
        if (unit < L'0' || unit > L'9') return false;
        value = value * 10 + static_cast<std::uint64_t>(unit - L'0');
        // Checked after each digit, so value never exceeds most before the next multiplication and
        // cannot wrap with the limits used here. With most 3600, "3601" passes at 360 and is
        // rejected at 3601.
        if (value > most) return false;
    }
    seconds = value;
    return true;
}

} // namespace

void PrintUsage() {
    Out(L"Usage:");
    Out(L"  " + std::wstring(sys::Platform().programName) +
        L" <file_or_folder_path> [--list|-l] [--yes|-y]");
    Out(L"");
    Out(L"Options:");
    Out(L"  --list, -l   List locking processes only");
    Out(L"  --yes, -y    Kill without confirmation");
    // An option too long for the column has its text on the next line.
    Out(L"  --wait[=SECONDS]");
    Out(L"               Kill nothing, wait until unlocked (at most SECONDS)");
    Out(L"  --gentle[=SECONDS], -g");
    Out(L"               Ask to close first, kill after SECONDS (10)");
    Out(L"  --json       Write the result as one JSON document");
    Out(L"  --version    Show the program name and version");
    Out(L"  --pause      Wait for Enter before exiting");
    Out(L"  --help, -h   Show this text");
}

std::optional<RunOptions> ReadArguments(const std::vector<std::wstring>& args, int& exitCode) {
    // Set first so that each error return below carries it; help and version replace it. It stays
    // an error code on success too, so it has meaning only when nothing is returned.
    exitCode = kExitError;
    if (args.size() < 2) {
        PrintUsage();
        return std::nullopt;
    }
    RunOptions options;
    std::wstring yesArg; // the last --yes or -y, as typed
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::wstring& arg = args[i];
        if (arg == L"-h" || arg == L"--help" ||
            (arg == L"/?" && sys::Platform().slashStartsOption)) {
            PrintUsage();
            exitCode = kExitFree;
            return std::nullopt;
        }
        if (arg == L"--version") {
            Out(std::wstring(kProgramName) + L" " + kProgramVersion);
            exitCode = kExitFree;
            return std::nullopt;
        }
        if (arg == L"-l" || arg == L"--list") {
            options.listOnly = true;
        } else if (arg == L"-y" || arg == L"--yes") {
            options.assumeYes = true;
            yesArg = arg;
        } else if (arg == L"--wait" || arg.rfind(L"--wait=", 0) == 0) {
            // "--wait" has 6 characters, so anything longer has the equals sign and its number
            // starts at 7. "--wait=" alone gives an empty number and is rejected. The last one
            // given decides: "--wait=5 --wait" waits without a limit.
            options.waitLimited = arg.size() > 6;
            if (options.waitLimited &&
                !ParseSeconds(arg.substr(7), kMostWaitSeconds, options.waitSeconds)) {
                Err(L"Invalid number of seconds: " + Shown(arg));
                PrintUsage();
                return std::nullopt;
            }
            options.waitArg = arg;
        } else if (arg == L"-g" || arg == L"--gentle" || arg.rfind(L"--gentle=", 0) == 0) {
            // Set again for each occurrence, so "--gentle=30 -g" ends at 10. The usage text states
            // this default separately.
            options.gentleSeconds = 10;
            if (arg.size() > 8 &&
                !ParseSeconds(arg.substr(9), kMostGentleSeconds, options.gentleSeconds)) {
                Err(L"Invalid number of seconds: " + Shown(arg));
                PrintUsage();
                return std::nullopt;
            }
            options.gentleArg = arg;
        } else if (arg == L"--json") {
            options.json = true;
        } else if (arg == L"--pause") {
            options.pauseAtEnd = true;
        } else if (IsOption(arg)) {
            Err(L"Unknown option: " + Shown(arg));
            PrintUsage();
            return std::nullopt;
        } else if (!options.targetArg.empty()) {
            Err(L"Only one target path is allowed.");
            PrintUsage();
            return std::nullopt;
        } else {
            // An empty argument lands here and leaves the target unset, which ends in the usage
            // text after the loop.
            options.targetArg = arg;
        }
    }
    // Waiting and ending are different requests.
    const std::wstring& ending = options.assumeYes ? yesArg : options.gentleArg;
    // With both --yes and --gentle given, the message names the --yes argument.
    if (!options.waitArg.empty() && !ending.empty()) {
        Err(L"Cannot combine " + Shown(options.waitArg) + L" with " + Shown(ending));
        PrintUsage();
        return std::nullopt;
    }
    // The document is written without a question: asking to close first
    // means something only where it ends the holders.
    if (options.json && !options.gentleArg.empty() && !options.assumeYes) {
        Err(L"Cannot combine " + Shown(options.gentleArg) + L" with --json without --yes");
        PrintUsage();
        return std::nullopt;
    }
    if (options.targetArg.empty()) {
        PrintUsage();
        return std::nullopt;
    }
    return options;
}
