#include "app/Ending.h"

#include "app/Report.h"
#include "core/PathRules.h"
#include "core/System.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr std::uint32_t kEndWaitMs = 3000;
// While asked processes are given their time, each that has not exited is
// looked at again this often, so that the time ends once all have exited or
// let go of the target.
constexpr std::uint32_t kCloseLookMs = 1000;

std::wstring Trim(const std::wstring& text) {
    const wchar_t* blanks = L" \t\r\n";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::wstring::npos) return std::wstring();
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::wstring PidText(Pid pid) {
    return L"Pid=" + std::to_wstring(pid);
}

// Notes how an attempt to end a process came out; where it failed and the
// run announces its steps, the lines that say so. A listed instance that no
// longer runs has ended, whoever ended it.
void NoteEnding(Ending& ending, sys::EndResult result, const LockingProcess& process,
                bool announce) {
    const Pid pid = process.pid;
    if (result == sys::EndResult::Ended ||
        (result == sys::EndResult::NotEnded &&
         sys::ListedInstanceState(process) == sys::InstanceState::Gone)) {
        ending.ended.push_back(pid);
        return;
    }
    const NotEndedWhy why =
        result == sys::EndResult::Critical ? NotEndedWhy::Critical : NotEndedWhy::Failed;
    ending.notEnded.push_back({pid, why});
    if (!announce) return;
    if (why == NotEndedWhy::Critical)
        Err(PidText(pid) + L" is a critical system process: ending it would stop the machine.");
    Err(L"Kill failed: " + PidText(pid));
}

// Looks at the process again right before it would be ended, or, where
// one look at several processes was made for it (look), reads it there.
// True when it still holds the target; otherwise notes that it let go (it
// runs on) or has ended by itself, or, when the look could not be made, that
// it is not ended.
bool StillHolds(Ending& ending, const LockingProcess& process, const ScanTarget& target,
                bool announce, const ScanResult* look = nullptr) {
    // Without its creation time no later look can tell the listed instance
    // from another on its pid; the system refuses to end it anyway.
    if (process.creationTime == 0) return true;
    ScanResult own;
    const bool shared = look != nullptr;
    if (!shared) {
        own = sys::RescanProcesses(target, {process});
        look = &own;
    }
    if (!look->failure.empty()) {
        // Nothing tells whether it still holds the target: it is not ended.
        ending.notEnded.push_back({process.pid, NotEndedWhy::Failed});
        if (announce) Err(L"Kill failed: " + PidText(process.pid));
        return false;
    }
    const bool holds = std::any_of(
        look->processes.begin(), look->processes.end(),
        [&process](const LockingProcess& found) { return SameInstance(found, process); });
    if (holds && !shared) return true;
    // Since a look made for all of them, only whether it still runs is
    // looked at again.
    const bool gone = sys::ListedInstanceState(process) == sys::InstanceState::Gone;
    if (holds && !gone) return true;
    if (gone) {
        ending.ended.push_back(process.pid);
        if (announce) Out(PidText(process.pid) + L" has exited by itself.");
    } else {
        ending.letGo.push_back(process.pid);
        if (announce) Out(PidText(process.pid) + L" no longer holds the target: not ended.");
    }
    return false;
}

// The look before the processes are ended: where a look costs a snapshot of
// the whole system (Windows), one for all of them, right before the ending
// begins; where one process can be looked at alone (Linux), none here, and
// each is looked at right before its own end.
std::optional<ScanResult> LookBeforeEnding(const ScanTarget& target,
                                           const std::vector<LockingProcess>& processes) {
    if (sys::Platform().cheapLooks || processes.empty()) return std::nullopt;
    return sys::RescanProcesses(target, processes);
}

// Before a service's process is asked to close or ended: its manager may
// start it again at once, and the command that stops it properly. A service
// inside a container is the container's manager's, which this system's
// command does not reach (the same name there is another unit or none): it
// is named as the container's, with no command.
void SayManager(const LockingProcess& process) {
    if (process.services.empty()) return;
    const bool many = process.services.size() > 1;
    std::wstring names;
    std::wstring commands;
    // Quoted as the report quotes them: a unit's name is any cgroup's name.
    for (const std::wstring& service : process.services) {
        names += (names.empty() ? L"" : L", ") + Shown(service);
        commands += (commands.empty() ? L"" : L"; ") +
                    std::wstring(sys::Platform().serviceStopCommand) + L" " + Shown(service);
    }
    const std::wstring what =
        PidText(process.pid) + (many ? L" hosts the services " : L" is the service ") + names;
    if (!process.container.empty()) {
        Err(what + L" in container " + Shown(process.container) +
            (many
                 ? L": the container's manager may start it again; stop them inside the container."
                 : L": the container's manager may start it again; stop it inside the container."));
        return;
    }
    Err(what +
        (many ? L": their manager may start it again; to stop them: "
              : L": its manager may start it again; to stop it: ") +
        commands);
}

// Before the desktop's own shell is ended: the desktop and the taskbar go
// with it, and the system starts it again by itself.
void SayDesktopShell(const LockingProcess& process) {
    const std::wstring_view shell = sys::Platform().desktopShell;
    if (shell.empty() || !EqualsIgnoreCase(ImageName(process.exePath), std::wstring(shell))) return;
    Err(PidText(process.pid) + L" is the desktop's shell (" + std::wstring(shell) +
        L"): the desktop and the taskbar go with it until the system starts it again by "
        L"itself.");
}

void EndEach(Ending& ending, const std::vector<LockingProcess>& processes, const ScanTarget& target,
             bool announce) {
    const std::optional<ScanResult> look = LookBeforeEnding(target, processes);
    for (const LockingProcess& process : processes) {
        if (!StillHolds(ending, process, target, announce, look ? &*look : nullptr)) continue;
        if (announce) {
            Out(L"Killing: " + PidText(process.pid));
            SayManager(process);
            SayDesktopShell(process);
        }
        NoteEnding(ending, sys::EndProcess(process, kEndWaitMs), process, announce);
    }
}

// --gentle: every process is asked to close, all at once; those that cannot
// be asked are ended at once, the others once closeWaitMs has passed, unless
// they have exited or let go of the target by then.
void CloseThenEnd(Ending& ending, const std::vector<LockingProcess>& processes,
                  const ScanTarget& target, std::uint32_t closeWaitMs, bool announce) {
    // Only a process opened as the listed instance is asked or ended; one that
    // cannot be opened fails as it would without asking.
    std::vector<sys::OpenedProcess> asked;
    std::vector<LockingProcess> askedListed;
    std::vector<std::pair<sys::OpenedProcess, const LockingProcess*>> notAsked;
    for (const LockingProcess& process : processes) {
        sys::OpenedProcess opened = sys::OpenListedProcess(process);
        if (opened.handle && sys::AskToClose(opened)) {
            if (announce) {
                Out(L"Closing: " + PidText(process.pid));
                // Where the system asks the process itself, not its manager.
                if (!sys::Platform().gentleStopsServices) SayManager(process);
            }
            asked.push_back(std::move(opened));
            askedListed.push_back(process);
        } else {
            notAsked.emplace_back(std::move(opened), &process);
        }
    }
    // One that was asked has had its manager named already.
    std::optional<ScanResult> before;
    const auto end = [&](const sys::OpenedProcess& opened, const LockingProcess& listed,
                         bool wasAsked) {
        if (!StillHolds(ending, listed, target, announce, before ? &*before : nullptr)) return;
        if (announce) {
            Out(L"Killing: " + PidText(opened.pid));
            if (!wasAsked || sys::Platform().gentleStopsServices) SayManager(listed);
            SayDesktopShell(listed);
        }
        const sys::EndResult result = opened.handle ? sys::EndOpenedProcess(opened, kEndWaitMs)
                                                    : sys::EndProcess(listed, kEndWaitMs);
        NoteEnding(ending, result, listed, announce);
    };
    // Those that cannot be asked do not wait for the others' time.
    std::vector<LockingProcess> unasked;
    for (const auto& entry : notAsked)
        unasked.push_back(*entry.second);
    before = LookBeforeEnding(target, unasked);
    for (const auto& entry : notAsked)
        end(entry.first, *entry.second, false);
    if (asked.empty()) return;
    sys::FlushHeldOutput();

    // Each asked process: still to wait for, exited, or let go.
    enum class Asked { Waiting, Exited, LetGo };
    std::vector<Asked> state(asked.size(), Asked::Waiting);
    const std::uint64_t deadline = sys::SteadyMs() + closeWaitMs;
    for (;;) {
        const std::uint64_t now = sys::SteadyMs();
        const std::uint64_t left = deadline > now ? deadline - now : 0;
        const std::vector<bool> exited = sys::WaitForExits(
            asked, static_cast<std::uint32_t>(std::min<std::uint64_t>(left, kCloseLookMs)));
        std::vector<LockingProcess> running;
        for (std::size_t i = 0; i < asked.size(); ++i) {
            if (exited[i]) state[i] = Asked::Exited;
            if (state[i] == Asked::Waiting) running.push_back(askedListed[i]);
        }
        if (running.empty() || sys::SteadyMs() >= deadline) break;
        const ScanResult look = sys::RescanProcesses(target, running);
        if (!look.failure.empty()) continue;
        for (std::size_t i = 0; i < asked.size(); ++i) {
            if (state[i] != Asked::Waiting) continue;
            const bool holds = std::any_of(
                look.processes.begin(), look.processes.end(),
                [&](const LockingProcess& found) { return SameInstance(found, askedListed[i]); });
            if (!holds) state[i] = Asked::LetGo;
        }
        if (std::none_of(state.begin(), state.end(),
                         [](Asked one) { return one == Asked::Waiting; }))
            break;
    }
    std::vector<LockingProcess> remaining;
    for (std::size_t i = 0; i < asked.size(); ++i)
        if (state[i] == Asked::Waiting) remaining.push_back(askedListed[i]);
    before = LookBeforeEnding(target, remaining);
    for (std::size_t i = 0; i < asked.size(); ++i) {
        if (state[i] == Asked::Exited) {
            ending.closed.push_back(asked[i].pid);
        } else if (state[i] == Asked::LetGo) {
            ending.letGo.push_back(asked[i].pid);
            if (announce) Out(PidText(asked[i].pid) + L" no longer holds the target: not ended.");
        } else {
            end(asked[i], askedListed[i], true);
        }
    }
}

// Whether the process holds the file by the path a scan reports it with, in
// whichever form the record keeps its paths.
bool HoldsOwnFile(const LockingProcess& process, const sys::OwnFile& file) {
    if (file.path.empty()) return false;
    if (!process.lockedPaths.empty())
        return std::any_of(
            process.lockedPaths.begin(), process.lockedPaths.end(),
            [&](const std::wstring& path) { return EqualsIgnoreCase(file.path, path); });
    if (file.nativePath.empty()) return false;
    for (std::size_t i = 0; i < process.nativePaths.ends.size(); ++i)
        if (NativePathAt(process.nativePaths, i) == file.nativePath) return true;
    return false;
}

} // namespace

bool ConfirmEnding(std::uint64_t count, bool askFirst, bool alsoStderr) {
    const std::wstring about =
        askFirst ? L"About to ask " + std::to_wstring(count) +
                       L" processes to close, then kill those that remain, to unlock."
                 : L"About to kill " + std::to_wstring(count) + L" processes to unlock.";
    Out(L"");
    Out(about);
    sys::WriteStdout(L"Continue? (y/N): ");
    sys::FlushStdout();
    if (alsoStderr) {
        Err(L"");
        Err(about);
        sys::WriteStderr(L"Continue? (y/N): ");
        sys::FlushStderr();
    }
    std::wstring answer;
    if (!sys::ReadStdinLine(answer)) return false;
    for (wchar_t& unit : answer)
        unit = FoldAscii(unit);
    answer = Trim(answer);
    return answer == L"y" || answer == L"yes";
}

bool RefusesWholeSystem(const ScanTarget& target, bool asked) {
    const std::wstring what = sys::SystemWideTarget(target);
    if (what.empty()) return false;
    // The folder as typed by a user: without the separator that a resolved
    // folder ends with, unless it is all there is to its root.
    std::wstring folder = target.path;
    const wchar_t separator = sys::Platform().separator;
    if (folder.size() > 1 && folder.back() == separator &&
        what.compare(0, 12, L"the root of ") != 0)
        folder.pop_back();
    if (!asked || !sys::InputIsTerminal()) {
        Err(L"Refusing to end every process holding " + Shown(folder) +
            L": name a folder inside it");
        Err(Shown(folder) + L" is " + what +
            L"; to end its holders all the same, run without --yes at a terminal and answer "
            L"the question.");
        return true;
    }
    Err(L"Warning: " + Shown(folder) + L" is " + what +
        L": every process listed above would be ended.");
    return false;
}

std::wstring CallerLine(const sys::CallerProcess& caller, const ScanTarget& target, bool waiting) {
    const LockingProcess& process = caller.process;
    const std::wstring name = ImageName(process.exePath);
    // Where the system tells that the hold is its current or root folder.
    const bool inFolder =
        std::any_of(process.lockedHow.begin(), process.lockedHow.end(),
                    [](HoldKind how) { return how == HoldKind::Cwd || how == HoldKind::Root; });
    const wchar_t* advice = inFolder             ? L"leave the folder to let it go."
                            : target.isDirectory ? L"leave the folder, or close what it has open "
                                                   L"there, to let it go."
                                                 : L"it must close the file to let it go.";
    const wchar_t* how = L" holds the target, and this program runs under it (its shell or a "
                         L"parent): ";
    if (caller.relation == sys::CallerRelation::Pipeline)
        how = L" holds the target, and is part of this command's own pipeline: ";
    if (caller.relation == sys::CallerRelation::Terminal) {
        how = L" holds the target, and is the terminal this program runs in: ";
        // A terminal keeps the folder it was opened in whatever its shell does.
        advice = L"close it, or run this program from a terminal opened elsewhere, to let it go.";
    }
    return PidText(process.pid) + L" Name=" +
           (name.empty() ? std::wstring(L"<unknown>") : Shown(name)) + how +
           (waiting ? L"the wait cannot end while it does; " : L"it is not ended; ") + advice;
}

std::vector<sys::OwnFile> DiscountOwnOutput(ScanResult& scan, const ScanTarget& target) {
    std::vector<sys::OwnFile> discounted;
    if (scan.processes.empty()) return discounted;
    const std::vector<sys::OwnFile> own = sys::OwnFiles(target);
    if (own.empty()) return discounted;
    // Only a process that holds one of them can be one of the caller's to
    // discount: the others are not asked whether they are.
    std::vector<LockingProcess> holding;
    for (const LockingProcess& process : scan.processes)
        if (std::any_of(own.begin(), own.end(),
                        [&](const sys::OwnFile& file) { return HoldsOwnFile(process, file); }))
            holding.push_back(process);
    if (holding.empty()) return discounted;
    const std::vector<sys::CallerProcess> callers = sys::FindCallers(holding);
    if (callers.empty()) return discounted;
    std::vector<LockingProcess> kept;
    for (LockingProcess& process : scan.processes) {
        const bool caller =
            std::any_of(callers.begin(), callers.end(), [&process](const sys::CallerProcess& c) {
                return SameInstance(c.process, process);
            });
        if (caller) {
            WidenLockedPaths(process);
            for (std::size_t i = process.lockedPaths.size(); i-- > 0;) {
                const auto file =
                    std::find_if(own.begin(), own.end(), [&](const sys::OwnFile& one) {
                        return !one.path.empty() &&
                               EqualsIgnoreCase(one.path, process.lockedPaths[i]);
                    });
                if (file == own.end()) continue;
                process.lockedPaths.erase(process.lockedPaths.begin() +
                                          static_cast<std::ptrdiff_t>(i));
                if (i < process.lockedHow.size())
                    process.lockedHow.erase(process.lockedHow.begin() +
                                            static_cast<std::ptrdiff_t>(i));
                if (std::none_of(discounted.begin(), discounted.end(),
                                 [&](const sys::OwnFile& d) { return d.stream == file->stream; }))
                    discounted.push_back(*file);
            }
            if (process.lockedPaths.empty()) continue;
        }
        kept.push_back(std::move(process));
    }
    scan.processes = std::move(kept);
    return discounted;
}

void PrintOwnFiles(const std::vector<sys::OwnFile>& discounted, const ScanTarget& target) {
    for (const sys::OwnFile& file : discounted)
        Err(L"This program's own " + file.stream + L", " + Shown(file.path) +
            L", lies inside the target: the shell that opened it for this program is not "
            L"counted as holding it.");
    for (const sys::OwnFile& file : sys::OwnFiles(target))
        if (file.isTarget)
            Err(L"This program holds the target itself, as its " + file.stream +
                L": whether a process it cannot see holds it too cannot be told.");
}

std::vector<LockingProcess> SetAsideCallers(const std::vector<LockingProcess>& processes,
                                            const ScanTarget& target, Ending& ending,
                                            bool announce) {
    const std::vector<sys::CallerProcess> callers = sys::FindCallers(processes);
    std::vector<LockingProcess> others;
    for (const LockingProcess& process : processes) {
        const auto caller =
            std::find_if(callers.begin(), callers.end(), [&process](const sys::CallerProcess& c) {
                return c.process.pid == process.pid;
            });
        if (caller == callers.end()) {
            others.push_back(process);
            continue;
        }
        ending.notEnded.push_back({process.pid, NotEndedWhy::Caller});
        if (announce) Err(CallerLine(*caller, target, false));
    }
    return others;
}

void EndHolders(Ending& ending, const std::vector<LockingProcess>& processes,
                const ScanTarget& target, const RunOptions& options, bool announce) {
    ending.gentle = !options.gentleArg.empty();
    if (ending.gentle)
        CloseThenEnd(ending, processes, target, ClampMs(options.gentleSeconds * 1000), announce);
    else
        EndEach(ending, processes, target, announce);
    // Every list in list order: by pid, as the scan sorts them.
    std::sort(ending.closed.begin(), ending.closed.end());
    std::sort(ending.ended.begin(), ending.ended.end());
    std::sort(ending.letGo.begin(), ending.letGo.end());
    std::sort(ending.notEnded.begin(), ending.notEnded.end(),
              [](const NotEndedProcess& a, const NotEndedProcess& b) { return a.pid < b.pid; });
    ending.secondScan = sys::FindLockingProcesses(target);
    ScanResult& second = *ending.secondScan;
    DiscountOwnOutput(second, target);
    // A target that the scan finds free may still be held by what it cannot
    // see; one the system holds is not put down to that.
    if (second.failure.empty() && !FoundHolders(second))
        second.heldUnseen = sys::HeldOutOfSight(target);
}
