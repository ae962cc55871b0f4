#include "app/Ending.h"

#include "app/Report.h"
#include "core/PathRules.h"
#include "core/System.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr std::uint32_t kEndWaitMs = 3000;

std::wstring Trim(const std::wstring& text) {
    const wchar_t* blanks = L" \t\r\n";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::wstring::npos) return std::wstring();
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Notes how an attempt to end a process came out; where it failed and the
// run announces its steps, the lines that say so.
void NoteEnding(Ending& ending, sys::EndResult result, Pid pid, bool announce) {
    if (result == sys::EndResult::Ended) {
        ending.ended.push_back(pid);
        return;
    }
    const NotEndedWhy why =
        result == sys::EndResult::Critical ? NotEndedWhy::Critical : NotEndedWhy::Failed;
    ending.notEnded.push_back({pid, why});
    if (!announce) return;
    if (why == NotEndedWhy::Critical)
        Err(L"Pid=" + std::to_wstring(pid) +
            L" is a critical system process: ending it would stop the machine.");
    Err(L"Kill failed: Pid=" + std::to_wstring(pid));
}

void EndEach(Ending& ending, const std::vector<LockingProcess>& processes, bool announce) {
    for (const LockingProcess& process : processes) {
        if (announce) Out(L"Killing: Pid=" + std::to_wstring(process.pid));
        NoteEnding(ending, sys::EndProcess(process, kEndWaitMs), process.pid, announce);
    }
}

// --gentle: every listed process is asked to close, all at once; those that
// cannot be asked are ended at once, the others once closeWaitMs has passed
// if they are still running.
void CloseThenEnd(Ending& ending, const std::vector<LockingProcess>& processes,
                  std::uint32_t closeWaitMs, bool announce) {
    // Only a process opened as the listed instance is asked or ended; one that
    // cannot be opened fails as it would without asking.
    std::vector<sys::OpenedProcess> asked;
    std::vector<sys::OpenedProcess> notAsked;
    for (const LockingProcess& process : processes) {
        sys::OpenedProcess opened = sys::OpenListedProcess(process);
        if (opened.handle && sys::AskToClose(opened)) {
            if (announce) Out(L"Closing: Pid=" + std::to_wstring(process.pid));
            asked.push_back(std::move(opened));
        } else {
            notAsked.push_back(std::move(opened));
        }
    }
    const auto end = [&ending, announce](const sys::OpenedProcess& opened) {
        if (announce) Out(L"Killing: Pid=" + std::to_wstring(opened.pid));
        NoteEnding(ending, sys::EndOpenedProcess(opened, kEndWaitMs), opened.pid, announce);
    };
    // Those that cannot be asked do not wait for the others' time.
    for (const sys::OpenedProcess& opened : notAsked)
        end(opened);
    if (asked.empty()) return;
    sys::FlushHeldOutput();
    const std::vector<bool> exited = sys::WaitForExits(asked, closeWaitMs);
    for (std::size_t i = 0; i < asked.size(); ++i) {
        if (exited[i])
            ending.closed.push_back(asked[i].pid);
        else
            end(asked[i]);
    }
}

// Each list of the ending in list order, as the pids were given.
void InListOrder(Ending& ending, const std::vector<LockingProcess>& processes) {
    const auto place = [&processes](Pid pid) {
        return std::find_if(processes.begin(), processes.end(),
                            [pid](const LockingProcess& p) { return p.pid == pid; }) -
               processes.begin();
    };
    const auto byPlace = [&place](Pid a, Pid b) { return place(a) < place(b); };
    std::stable_sort(ending.closed.begin(), ending.closed.end(), byPlace);
    std::stable_sort(ending.ended.begin(), ending.ended.end(), byPlace);
    std::stable_sort(ending.notEnded.begin(), ending.notEnded.end(),
                     [&byPlace](const NotEndedProcess& a, const NotEndedProcess& b) {
                         return byPlace(a.pid, b.pid);
                     });
}

} // namespace

bool ConfirmEnding(std::uint64_t count, bool askFirst) {
    Out(L"");
    if (askFirst)
        Out(L"About to ask " + std::to_wstring(count) +
            L" processes to close, then kill those that remain, to unlock.");
    else
        Out(L"About to kill " + std::to_wstring(count) + L" processes to unlock.");
    sys::WriteStdout(L"Continue? (y/N): ");
    sys::FlushStdout();
    std::wstring answer;
    if (!sys::ReadStdinLine(answer)) return false;
    for (wchar_t& unit : answer)
        unit = FoldAscii(unit);
    answer = Trim(answer);
    return answer == L"y" || answer == L"yes";
}

Ending EndHolders(const std::vector<LockingProcess>& processes, const ScanTarget& target,
                  const RunOptions& options, bool announce) {
    Ending ending;
    ending.gentle = !options.gentleArg.empty();
    if (processes.empty()) return ending;
    if (ending.gentle)
        CloseThenEnd(ending, processes, ClampMs(options.gentleSeconds * 1000), announce);
    else
        EndEach(ending, processes, announce);
    InListOrder(ending, processes);
    ending.secondScan = sys::FindLockingProcesses(target);
    return ending;
}
