// A libFuzzer target for the lock scan: arbitrary snapshot bytes and counts,
// in a small scripted world that the input chooses as well.
//
// Input layout (bytes past the end of the input read as 0):
//   rules       bit 0: Linux path rules ("/", letter case counts), else
//               Windows rules; bit 1: the snapshot is followed by zero
//               bytes beyond the first buffer the scan walks, so that the
//               system asks for a larger one; bit 2: the scan walks the first
//               buffer it offers (32 MiB). Without bit 2 the system first
//               asks for a small one (1 MiB and a little), so that a count
//               beyond the snapshot's bytes costs a walk over 26,000 entries
//               rather than 840,000, and runs stay fast
//   target      the typed target: an entry of the target table, or with bit 7
//               set, (bits 0-5) UTF-16 units of free text
//   replies     how many scripted answers (0-3) come before the system's own,
//               each: a status byte (0 length mismatch, 1 success, 2 access
//               denied) and 3 bytes of returned length
//   processes   how many (0-7), each: a pid byte, a byte of refusals (bit 0
//               not openable for the scan, 1 not for its modules, 2 no token,
//               3 unknown account, bits 4-5 the image path, bits 6-7 how the
//               modules are mapped: each as an image of its own, named by
//               the fake after its path, or each in a view scripted in its
//               place, named \??\ and its path, \Device\HarddiskVolume1 and
//               its path after the drive letter, or \Device\HarddiskVolume12
//               so), a handle
//               count (0-7) with a kind byte (bits 0-1 kind, 2 not copyable, 3
//               name unreadable) and a path byte each, a module count (0-3)
//               with a path byte each
//   the rest    the snapshot as the system hands it back. The entry of pid 7
//               (the scan's own) whose handle value is the file handle the
//               scan holds while it asks (0x108 in a run whose target
//               resolved through an opened handle) gives File objects' type
//               index (offset 30); entries of other indexes are then passed
//               over uncopied
// A path byte picks an entry of the path table, or with bit 7 set it is free
// text of (bits 0-5) units, behind the target folder's own prefix when bit 6
// is set.
//
// The world's files: C:\Data\a.txt also has the name C:\Data\sub\b.txt (two
// hard links), and C: is \Device\HarddiskVolume1, D: \Device\HarddiskVolume12.
//
// Beyond "no crash, no undefined behaviour and no read outside a buffer"
// (the sanitizers; the fake's snapshot buffers have guard pages), every run
// checks the scan against a straight model of it: the same records, in the
// same order, with the same image paths, accounts and paths; no handle left
// open, no snapshot buffer left allocated, and (libFuzzer's leak check) no
// allocation left behind.
//
// The model is written from what the program promises, not from its code;
// each part mirrors one part of the program, and a change there changes the
// part named here:
//   ModelSnapshotTaken  windows/Snapshot.cpp TakeHandleSnapshot: which answer
//                   of the snapshot call is walked, in which buffer
//   ModelFileType   windows/Snapshot.cpp TypeIndexOf: the File type index
//                   learnt from the scan's own file handle
//   ModelWalk       windows/Scan.cpp WalkEntries: the entries walked and the
//                   handles kept (process opened with the scan's rights, of
//                   the File type, handle copied, a disk file or folder, a
//                   readable name, made absolute, matching the target by its
//                   path or, for a file target with several names, by its
//                   identity)
//   ModelFinalPath  windows/Paths.cpp GetFinalPathFromHandle and GetFullPath
//   ModelIsTarget   windows/Paths.cpp IsTargetFile: the same volume and index
//   ModelRecord     windows/Identity.cpp: the image path and the account
//   ModelModules    windows/Modules.cpp AddModuleLocks and the pass over
//                   every process of sys::FindLockingProcesses: every process
//                   that opens for its address space, each image and view
//                   named by its mapping, in address order, names read whole
//   ModelName       windows/Modules.cpp AddMappingAt and windows/FileNames.cpp
//                   LearnName: a name compared by the final path of the file
//                   it opens (as it is when it opens nothing), shown as it is
//   ModelViewPath   windows/FileNames.cpp PathFromDeviceName
//   ModelAdd        core/PathRules.cpp AddUniquePath, and each file once
//                   whatever its names
// The records come out ordered by pid (a std::map), as the scan sorts them.
// To model a new rule, extend the world the input builds (BuildProcesses and
// the fake's records) and the part above that the rule belongs to.
#include "core/PathRules.h"
#include "core/Records.h"
#include "core/System.h"
#include "tests/FakeOs.h"
#include "windows/Paths.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kFirstBufferBytes = 0x2000000; // what the scan offers first
// Without rules bit 2 the system first answers that it needs this much; the
// scan then offers it and 1 MiB more.
constexpr std::uint32_t kSmallNeed = 0x100;
constexpr std::size_t kSmallBufferBytes = 0x100000 + kSmallNeed;
constexpr win::Pid kSelfPid = 7;

struct Reader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos = 0;
    std::uint8_t Byte() { return pos < size ? data[pos++] : 0; }
    std::uint32_t U24() {
        std::uint32_t value = Byte();
        value |= static_cast<std::uint32_t>(Byte()) << 8;
        return value | static_cast<std::uint32_t>(Byte()) << 16;
    }
    std::wstring Text(std::size_t units) {
        std::wstring text;
        for (std::size_t i = 0; i < units; ++i) {
            const std::uint32_t low = Byte();
            text.push_back(static_cast<wchar_t>(low | static_cast<std::uint32_t>(Byte()) << 8));
        }
        return text;
    }
    std::vector<std::uint8_t> Rest() {
        std::vector<std::uint8_t> rest(data + std::min(pos, size), data + size);
        pos = size;
        return rest;
    }
};

const std::wstring kLongName(300, L'n');

// Paths as the system reports them for handles and modules: hits, near
// misses and odd forms.
const std::vector<std::wstring> kWindowsPaths = {
    L"\\\\?\\C:\\Data\\a.txt",
    L"\\\\?\\c:\\DATA\\A.TXT",
    L"\\\\?\\C:\\Data",
    L"\\\\?\\C:\\Data\\sub\\b.txt",
    L"\\\\?\\C:\\Database\\x.txt",
    L"\\\\?\\UNC\\srv\\share\\Data\\a.txt",
    L"\\\\?\\UNC\\",
    L"\\\\?\\",
    L"",
    L"C:\\Data\\a.txt",
    L"Data\\a.txt",
    L"\\\\?\\C:\\Data\\" + kLongName,
    L"\\\\?\\C:\\Data\\Zo\u00eb \u65e5\u672c.txt",
    L"\\\\?\\C:\\",
    L"C:",
    L"\\\\?\\C:\\Data\\\u00c4.txt",
};
const std::vector<std::wstring> kLinuxPaths = {
    L"/data/a.txt",
    L"/DATA/a.txt",
    L"/data",
    L"/data/sub/b.txt",
    L"/database/x",
    L"/data/a (deleted)",
    L"/",
    L"",
    L"data/a.txt",
    L"/data/" + kLongName,
    L"/data/Zo\u00eb \u65e5\u672c.txt",
    L"//data/a.txt",
    L"/memfd:x (deleted)",
    L"/data/a.txt/",
};

// Typed targets. The world's files make most of them exist; some resolve
// to another spelling of the same file.
const std::vector<std::wstring> kWindowsTargets = {
    L"C:\\Data",
    L"C:\\Data\\",
    L"C:\\Data\\a.txt",
    L"c:\\data\\A.TXT",
    L"C:\\",
    L"\\\\srv\\share\\Data",
    L"\\\\?\\C:\\Data\\a.txt",
    L"C:\\DATA~1",
    L"Q:\\a.txt",
    L"C:\\Missing.txt",
    L"Data\\a.txt",
    L"C:\\Data\\sub",
};
const std::vector<std::wstring> kLinuxTargets = {
    L"/data", L"/data/",   L"/data/a.txt", L"/DATA/a.txt",
    L"/",     L"/missing", L"data/a.txt",  L"/data/sub",
};

void BuildFiles(bool linuxRules) {
    fake::World& world = fake::TheWorld();
    if (linuxRules) {
        for (const wchar_t* folder : {L"/", L"/data", L"/data/sub"})
            fake::AddFile(folder, true);
        for (const wchar_t* file : {L"/data/a.txt", L"/data/sub/b.txt"})
            fake::AddFile(file);
        return;
    }
    for (const wchar_t* folder :
         {L"C:\\", L"C:\\Data", L"C:\\Data\\sub", L"\\\\srv\\share\\Data", L"C:\\DATA~1"})
        fake::AddFile(folder, true);
    for (const wchar_t* file :
         {L"C:\\Data\\a.txt", L"C:\\Data\\sub\\b.txt", L"\\\\?\\C:\\Data\\a.txt", L"Q:\\a.txt"})
        fake::AddFile(file);
    world.finalPaths[L"\\\\srv\\share\\Data"] = L"\\\\?\\UNC\\srv\\share\\Data";
    world.finalPaths[L"\\\\?\\C:\\Data\\a.txt"] = L"\\\\?\\C:\\Data\\a.txt";
    world.finalPaths[L"C:\\DATA~1"] = L"\\\\?\\C:\\Data";
    world.finalPaths[L"Q:\\a.txt"] = L"\\\\?\\C:\\Data\\a.txt";
    // One file by two names; its neighbours share its volume or its index.
    world.fileIds[L"\\\\?\\C:\\Data\\a.txt"] = {1, 10, 2};
    world.fileIds[L"\\\\?\\C:\\Data\\sub\\b.txt"] = {1, 10, 2};
    world.fileIds[L"\\\\?\\C:\\Database\\x.txt"] = {1, 11, 1};
    world.fileIds[L"\\\\?\\UNC\\srv\\share\\Data\\a.txt"] = {2, 10, 1};
    world.dosDevices[L"C:"] = L"\\Device\\HarddiskVolume1";
    world.dosDevices[L"D:"] = L"\\Device\\HarddiskVolume12";
}

std::wstring PickPath(Reader& in, bool linuxRules) {
    const std::uint8_t choice = in.Byte();
    if ((choice & 0x80) != 0) {
        std::wstring prefix;
        if ((choice & 0x40) != 0) prefix = linuxRules ? L"/data/" : L"\\\\?\\C:\\Data\\";
        return prefix + in.Text(choice & 0x3F);
    }
    const std::vector<std::wstring>& table = linuxRules ? kLinuxPaths : kWindowsPaths;
    return table[choice % table.size()];
}

std::wstring PickImage(std::uint8_t refusals, bool linuxRules) {
    switch ((refusals >> 4) & 3) {
    case 0:
        return linuxRules ? L"/data/tool" : L"C:\\Data\\tool.exe";
    case 1:
        return linuxRules ? L"/usr/bin/p" : L"C:\\Apps\\p.exe";
    case 2:
        return L"";
    default:
        return (linuxRules ? L"/" : L"C:\\") + std::wstring(1024, L'x');
    }
}

// A view of each module, named in the device form that `form` picks.
void MapModules(fake::FakeProcess& process, int form) {
    if (form == 0) return;
    static const wchar_t* const kPrefixes[] = {L"\\??\\", L"\\Device\\HarddiskVolume1",
                                               L"\\Device\\HarddiskVolume12"};
    for (std::size_t m = 0; m < process.modules.size(); ++m) {
        const std::wstring& path = process.modules[m];
        const bool drive = path.size() >= 2 && path[1] == L':';
        const std::wstring name = form == 1 ? kPrefixes[0] + path
                                  : drive   ? kPrefixes[form - 1] + path.substr(2)
                                            : path;
        fake::AddView(process, 0x10000 * (m + 1), name,
                      m % 2 == 0 ? win::kMemMapped : win::kMemImage);
    }
}

void BuildProcesses(Reader& in, bool linuxRules) {
    const int count = in.Byte() % 8;
    for (int p = 0; p < count; ++p) {
        const win::Pid pid = in.Byte();
        const std::uint8_t refusals = in.Byte();
        fake::FakeProcess process;
        process.pid = pid;
        process.openable = (refusals & 1) == 0;
        process.openableForModules = (refusals & 2) == 0;
        process.tokenOpenable = (refusals & 4) == 0;
        process.accountKnown = (refusals & 8) == 0;
        process.imagePath = PickImage(refusals, linuxRules);
        const int handles = in.Byte() % 8;
        for (int h = 0; h < handles; ++h) {
            const std::uint8_t kind = in.Byte();
            fake::FakeHandle& handle = fake::AddHandle(process, PickPath(in, linuxRules),
                                                       static_cast<fake::Kind>(kind & 3));
            handle.copyable = (kind & 4) == 0;
            handle.nameReadable = (kind & 8) == 0;
        }
        const int modules = in.Byte() % 4;
        for (int m = 0; m < modules; ++m)
            process.modules.push_back(PickPath(in, linuxRules));
        MapModules(process, refusals >> 6);
        // One process per pid: the system has no two at once.
        const auto& all = fake::TheWorld().processes;
        if (std::none_of(all.begin(), all.end(),
                         [pid](const fake::FakeProcess& other) { return other.pid == pid; }))
            fake::TheWorld().processes.push_back(process);
    }
}

// ---- The model: what one straight walk over the snapshot finds ----

// The paths a process holds, and every spelling under which each is known.
struct ModelPaths {
    std::vector<std::wstring> shown;
    std::vector<std::wstring> known;
};

struct Expected {
    std::wstring exePath;
    std::wstring user;
    ModelPaths paths;
};

std::uint64_t RawU64(const std::vector<std::uint8_t>& raw, std::size_t offset) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
        const std::size_t at = offset + static_cast<std::size_t>(i);
        value = (value << 8) | (at < raw.size() ? raw[at] : 0);
    }
    return value;
}

std::uint16_t RawU16(const std::vector<std::uint8_t>& raw, std::size_t offset) {
    const std::uint32_t low = offset < raw.size() ? raw[offset] : 0;
    const std::uint32_t high = offset + 1 < raw.size() ? raw[offset + 1] : 0;
    return static_cast<std::uint16_t>(low | high << 8);
}

const fake::FakeProcess* ModelProcess(win::Pid pid) {
    for (const fake::FakeProcess& process : fake::TheWorld().processes)
        if (process.pid == pid) return &process;
    return nullptr;
}

// A final path as the scan reads it, made absolute.
std::wstring ModelFinalPath(std::wstring path) {
    if (StartsWithIgnoreCase(path, L"\\\\?\\UNC\\"))
        path = L"\\\\" + path.substr(8);
    else if (StartsWithIgnoreCase(path, L"\\\\?\\"))
        path = path.substr(4);
    return path.empty() ? path : winsys::GetFullPath(path);
}

std::wstring ModelHandlePath(const fake::FakeHandle& handle) {
    if (!handle.nameReadable || handle.path.empty()) return std::wstring();
    return ModelFinalPath(handle.path);
}

// Whether the file at a path as the system reports it is the file target,
// when that has several names.
bool ModelIsTarget(const std::wstring& reported, const ScanTarget& target) {
    const auto found = fake::TheWorld().fileIds.find(reported);
    return target.identified && found != fake::TheWorld().fileIds.end() &&
           found->second.volume == target.device && found->second.index == target.inode;
}

bool ModelKnows(const ModelPaths& paths, const std::wstring& path) {
    for (const std::wstring& known : paths.known)
        if (EqualsIgnoreCase(known, path)) return true;
    return false;
}

void ModelAdd(ModelPaths& paths, const std::wstring& path, const std::wstring& sameFile) {
    if (ModelKnows(paths, path) || ModelKnows(paths, sameFile)) return;
    paths.shown.push_back(path);
    paths.known.push_back(path);
    paths.known.push_back(sameFile);
}

void ModelName(ModelPaths& paths, const std::wstring& name, const ScanTarget& target) {
    const std::wstring path = winsys::GetFullPath(name);
    std::wstring compared = path;
    bool targetFile = false;
    const std::optional<std::wstring> reported = fake::ReportedPath(path);
    if (reported) {
        const std::wstring finalPath = ModelFinalPath(*reported);
        if (!finalPath.empty()) compared = finalPath;
        targetFile = ModelIsTarget(*reported, target);
    }
    if (PathMatchesTarget(compared, target) || targetFile) ModelAdd(paths, path, compared);
}

// A view's device-form name as a path, or empty. A volume's name becomes the
// drive letter the world maps onto that volume, where it maps one.
std::wstring ModelViewPath(const std::wstring& name) {
    if (StartsWithIgnoreCase(name, L"\\??\\")) {
        const std::wstring path = name.substr(4);
        const bool drive =
            path.size() >= 3 && path[1] == L':' && path[2] == L'\\' &&
            ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z'));
        return drive ? path : std::wstring();
    }
    if (StartsWithIgnoreCase(name, L"\\Device\\Mup\\")) return L"\\\\" + name.substr(12);
    for (const auto& drive : fake::TheWorld().dosDevices) {
        const std::wstring& volume = drive.second;
        if (StartsWithIgnoreCase(name, volume + L"\\"))
            return drive.first + name.substr(volume.size());
    }
    return std::wstring();
}

Expected ModelRecord(const fake::FakeProcess& process) {
    Expected record;
    // Read whole, into a buffer of the longest path when the first is too small.
    if (!process.imagePath.empty() && process.imagePath.size() < 32768)
        record.exePath = process.imagePath;
    if (process.tokenOpenable && process.accountKnown)
        record.user = process.domain + L"\\" + process.account;
    return record;
}

// What the scan walks: nothing when a scripted answer ended the query with
// a failure; no entries when it ended it with success (the fake writes
// nothing, and the buffer stays zero); otherwise the system's own answer,
// which fit in the last buffer offered.
enum class ModelSnapshot { None, Empty, System };
ModelSnapshot ModelSnapshotTaken(std::size_t scripted,
                                 const std::vector<fake::SnapshotReply>& replies) {
    const std::size_t calls = fake::TheWorld().offeredSizes.size();
    if (calls > scripted) return ModelSnapshot::System;
    if (calls == 0 || replies[calls - 1].status != win::kStatusSuccess) return ModelSnapshot::None;
    return ModelSnapshot::Empty;
}

// The type index of File objects: that of the first entry of the scan's own
// file handle (`ownFile`, the one it held while the snapshot was taken, 0
// when it could not open one). With none (or index 0), every entry counts.
std::uint16_t ModelFileType(const std::vector<std::uint8_t>& raw, std::uint64_t count,
                            std::size_t given, win::Handle ownFile) {
    for (std::uint64_t i = 0; ownFile != 0 && i < count; ++i) {
        const std::size_t entry = static_cast<std::size_t>(16 + 40 * i);
        if (entry >= given) break;
        if (static_cast<win::Pid>(RawU64(raw, entry + 8)) == fake::TheWorld().selfPid &&
            RawU64(raw, entry + 16) == ownFile)
            return RawU16(raw, entry + 30);
    }
    return 0;
}

// One straight walk over the system's answer. Its bytes lie at the start of
// the zero-filled buffer the scan offered last; `given` counts those that
// came from the input, and every byte after them is zero. The walk takes the
// count the system wrote, bounded by the whole entries the buffer holds, and
// copies only handles of the File type.
void ModelWalk(const ScanTarget& target, std::size_t given, win::Handle ownFile,
               std::map<win::Pid, Expected>& found) {
    const fake::World& world = fake::TheWorld();
    const std::vector<std::uint8_t>& raw = *world.rawSnapshot;
    const std::uint64_t fit = (world.offeredSizes.back() - 16) / 40;
    const std::uint64_t count = std::min(RawU64(raw, 0), fit);
    const std::uint16_t fileType = ModelFileType(raw, count, given, ownFile);
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::size_t entry = static_cast<std::size_t>(16 + 40 * i);
        if (entry >= given) break; // entries of process id 0 from here on
        const win::Pid pid = static_cast<win::Pid>(RawU64(raw, entry + 8));
        const std::uint64_t value = RawU64(raw, entry + 16);
        const fake::FakeProcess* process = ModelProcess(pid);
        if (pid == 0 || pid == world.selfPid || !process || !process->openable) continue;
        if (fileType != 0 && RawU16(raw, entry + 30) != fileType) continue;
        const auto handle =
            std::find_if(process->handles.begin(), process->handles.end(),
                         [value](const fake::FakeHandle& h) { return h.value == value; });
        if (handle == process->handles.end() || !handle->copyable) continue;
        if (handle->kind != fake::Kind::DiskFile && handle->kind != fake::Kind::Directory) continue;
        const std::wstring path = ModelHandlePath(*handle);
        if (path.empty()) continue;
        if (!PathMatchesTarget(path, target) && !ModelIsTarget(handle->path, target)) continue;
        auto record = found.find(pid);
        if (record == found.end()) record = found.emplace(pid, ModelRecord(*process)).first;
        ModelAdd(record->second.paths, path, path);
    }
}

// The address space of every process that can be opened for it, after the
// walk: the matching names of its mappings join the process's paths, or make
// a record of their own. Without scripted views, the fake maps each module as
// an image of its own, named \??\ and its path (\Device\Mup for a share).
void ModelModules(const ScanTarget& target, std::map<win::Pid, Expected>& found) {
    const fake::World& world = fake::TheWorld();
    for (const fake::FakeProcess& process : world.processes) {
        if (process.pid == 0 || process.pid == world.selfPid || !process.openableForModules)
            continue;
        ModelPaths paths;
        const auto record = found.find(process.pid);
        if (record != found.end()) paths = record->second.paths;
        std::vector<std::wstring> names;
        if (!process.regions.empty()) {
            for (const auto& region : process.regions)
                names.push_back(region.second.mappedName);
        } else {
            for (const std::wstring& module : process.modules)
                names.push_back(module.rfind(L"\\\\", 0) == 0 ? L"\\Device\\Mup" + module.substr(1)
                                                              : L"\\??\\" + module);
        }
        for (const std::wstring& name : names) {
            // Names are read whole, into a buffer of the longest name the
            // system gives (32,767 units and the terminator).
            const std::wstring path =
                ModelViewPath(name.substr(0, std::min<std::size_t>(name.size(), 32767)));
            if (!path.empty()) ModelName(paths, path, target);
        }
        if (record != found.end())
            record->second.paths = paths;
        else if (!paths.shown.empty())
            found.emplace(process.pid, ModelRecord(process)).first->second.paths = paths;
    }
}

std::map<win::Pid, Expected> Model(const ScanTarget& target, std::size_t scripted,
                                   const std::vector<fake::SnapshotReply>& replies,
                                   std::size_t given, win::Handle ownFile) {
    std::map<win::Pid, Expected> found;
    const ModelSnapshot snapshot = ModelSnapshotTaken(scripted, replies);
    if (snapshot == ModelSnapshot::None) return found; // no snapshot: nothing at all
    if (snapshot == ModelSnapshot::System) ModelWalk(target, given, ownFile, found);
    ModelModules(target, found);
    return found;
}

[[noreturn]] void Fail(const char* what, win::Pid pid) {
    std::fprintf(stderr, "SnapshotFuzz: %s (pid %u)\n", what, static_cast<unsigned>(pid));
    std::abort();
}

// The System process (pid 4) is no process to list: each path it holds is
// held by the system.
constexpr win::Pid kSystemPid = 4;

void Check(const ScanResult& scan, std::map<win::Pid, Expected> model) {
    std::vector<std::wstring> system;
    const auto systemRecord = model.find(kSystemPid);
    if (systemRecord != model.end()) {
        system = systemRecord->second.paths.shown;
        model.erase(systemRecord);
    }
    if (scan.systemHolders.size() != system.size())
        Fail("another number of paths held by the system", kSystemPid);
    for (std::size_t i = 0; i < system.size(); ++i)
        if (scan.systemHolders[i].kind != SystemHoldKind::SystemProcess ||
            scan.systemHolders[i].path != system[i])
            Fail("another path held by the system", kSystemPid);
    const std::vector<LockingProcess>& result = scan.processes;
    if (result.size() != model.size()) Fail("the scan found another number of processes", 0);
    auto expected = model.begin();
    for (const LockingProcess& record : result) {
        if (record.pid != expected->first) Fail("another process, or out of order", record.pid);
        if (record.exePath != expected->second.exePath) Fail("another image path", record.pid);
        if (record.user != expected->second.user) Fail("another account", record.pid);
        if (record.lockedPaths != expected->second.paths.shown)
            Fail("other locked paths", record.pid);
        ++expected;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fake::Reset();
    fake::World& world = fake::TheWorld();
    world.selfPid = kSelfPid;
    Reader in{data, size};

    const std::uint8_t rules = in.Byte();
    const bool linuxRules = (rules & 1) != 0;
    if (linuxRules) fake::UseLinuxRules();
    BuildFiles(linuxRules);

    const std::uint8_t targetChoice = in.Byte();
    const std::vector<std::wstring>& targets = linuxRules ? kLinuxTargets : kWindowsTargets;
    const std::wstring typed = (targetChoice & 0x80) != 0 ? in.Text(targetChoice & 0x3F)
                                                          : targets[targetChoice % targets.size()];

    std::size_t scripted = in.Byte() % 4;
    if ((rules & 4) == 0) {
        world.snapshotReplies.push_back({win::kStatusInfoLengthMismatch, kSmallNeed});
        ++scripted;
    }
    while (world.snapshotReplies.size() < scripted) {
        fake::SnapshotReply reply;
        const std::uint8_t status = in.Byte() % 3;
        reply.status = status == 0   ? win::kStatusInfoLengthMismatch
                       : status == 1 ? win::kStatusSuccess
                                     : 0xC0000022;
        reply.returnLength = in.U24();
        world.snapshotReplies.push_back(reply);
    }
    const std::vector<fake::SnapshotReply> replies = world.snapshotReplies;

    BuildProcesses(in, linuxRules);
    world.rawSnapshot = in.Rest();
    const std::size_t given = world.rawSnapshot->size();
    if ((rules & 2) != 0)
        world.rawSnapshotZeros = ((rules & 4) != 0 ? kFirstBufferBytes : kSmallBufferBytes) + 1;

    const ScanTarget target = winsys::ResolvePath(typed);
    // The scan's first open is of its own handle on the target; the module
    // check opens more after the walk.
    const std::size_t openedBefore = world.filesOpened.size();
    const ScanResult result = sys::FindLockingProcesses(target);
    const win::Handle ownFile =
        world.filesOpened.size() > openedBefore ? world.filesOpened[openedBefore] : 0;
    Check(result, Model(target, scripted, replies, given, ownFile));
    if (world.openHandles != 0) Fail("a handle was left open", 0);
    if (world.memoryBlocks != 0) Fail("a snapshot buffer was not freed", 0);
    // The world goes with the input: a run that leaves no allocation behind
    // spares libFuzzer's leak search.
    fake::Reset();
    return 0;
}
