// A libFuzzer target for the readings of /proc text that other processes
// shape (linux/ProcText.h) and for the byte and wide text conversions
// (linux/Text.h).
//
// Input layout: the first byte picks the case (its value modulo 12); the rest
// is what that case reads, bytes past the end of the input reading as 0.
// Even cases write a text as the kernel writes it, from fields the input
// chooses (any bytes in a name), and the parser must give those fields back
// exactly. Odd cases hand the parser the rest of the input as it stands: it
// must take any text without reading past it, its views must lie inside the
// text, and wherever the text has the kernel's form by a simple model of that
// form, the parser must agree with the model.
//   0, 1   /proc/PID/stat        ParseStat
//   2, 3   /proc/PID/status      ParseStatusUid
//   4, 5   a line of maps        ParseMapsLine, MapsPath
//   6, 7   a line of mountinfo   ParseMountLine
//   8      bytes and wide text   WideFromBytes, BytesFromWide, AppendBytesFromWide
//   9      lines                 NextLine
//   10, 11 /proc/PID/cgroup      ParseCgroup
//
// Each model is written from the format (the kernel's, as ProcText.h states
// it) and not from the parser: Split and the number readers below are its
// own. A model's "valid" is the kernel's form only, so a parser may accept
// more (blanks it skips, fields it does not read) but never less of it.
#include "linux/ProcText.h"
#include "linux/Text.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Reader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos = 0;
    std::uint8_t Byte() { return pos < size ? data[pos++] : 0; }
    std::uint64_t Number(int bytes) {
        std::uint64_t value = 0;
        for (int i = 0; i < bytes; ++i)
            value = value << 8 | Byte();
        return value;
    }
    // Up to `most` bytes, the count first.
    std::string Bytes(std::size_t most) {
        const std::size_t count = Byte() % (most + 1);
        std::string bytes;
        for (std::size_t i = 0; i < count; ++i)
            bytes.push_back(static_cast<char>(Byte()));
        return bytes;
    }
    std::string Rest() {
        std::string rest(reinterpret_cast<const char*>(data) + std::min(pos, size),
                         reinterpret_cast<const char*>(data) + size);
        pos = size;
        return rest;
    }
};

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "ProcTextFuzz: %s\n", what);
    std::abort();
}

void Expect(bool holds, const char* what) {
    if (!holds) Fail(what);
}

// A view the parser returned lies inside the text it was given.
void ExpectInside(std::string_view view, std::string_view text, const char* what) {
    if (view.empty()) return;
    Expect(view.data() >= text.data() && view.data() + view.size() <= text.data() + text.size(),
           what);
}

// ---- The models' own readers ----

std::vector<std::string_view> Split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == separator) {
            pieces.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return pieces;
}

// Digits of `base` only, at least one, the value within `most`.
std::optional<std::uint64_t> ModelNumber(std::string_view digits, unsigned base,
                                         std::uint64_t most) {
    if (digits.empty()) return std::nullopt;
    unsigned __int128 value = 0;
    for (const char c : digits) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return std::nullopt;
        if (digit >= base) return std::nullopt;
        value = value * base + digit;
        if (value > most) return std::nullopt;
    }
    return static_cast<std::uint64_t>(value);
}

// A number as the kernel prints it with %u, %lu, %llu: no leading zero.
std::optional<std::uint64_t> ModelDecimal(std::string_view digits, std::uint64_t most) {
    if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
    return ModelNumber(digits, 10, most);
}

// A number as the kernel prints it with %0Nx or %0NX: at most `most` digits.
std::optional<std::uint64_t> ModelHex(std::string_view digits, std::size_t most,
                                      std::uint64_t largest) {
    if (digits.size() > most) return std::nullopt;
    return ModelNumber(digits, 16, largest);
}

// A number as the kernel prints it with %d (a 32-bit int).
std::optional<std::uint32_t> ModelInt(std::string_view text) {
    const bool negative = !text.empty() && text[0] == '-';
    const auto magnitude =
        ModelDecimal(negative ? text.substr(1) : text, negative ? 0x80000000u : 0x7FFFFFFFu);
    if (!magnitude) return std::nullopt;
    return static_cast<std::uint32_t>(negative ? 0u - *magnitude : *magnitude);
}

std::string Decimal(std::uint64_t value) {
    return std::to_string(value);
}

std::string Hex(std::uint64_t value, int width, bool upper = false) {
    char text[32];
    std::snprintf(text, sizeof text, upper ? "%0*llX" : "%0*llx", width,
                  static_cast<unsigned long long>(value));
    return text;
}

// ---- /proc/PID/stat ----
// "PID (COMMAND) STATE F4 ... F22 ...\n": the command is the name as the
// process set it, written raw; every field after it is one token, single
// spaces between.

struct StatModel {
    bool valid = false;
    std::uint32_t pid = 0;
    std::string_view command;
    char state = 0;
    std::uint32_t parentPid = 0;
    std::uint32_t group = 0, session = 0, terminal = 0; // %d, as unsigned
    std::uint64_t flags = 0, threads = 0, startTime = 0;
};

StatModel ModelStat(std::string_view text) {
    StatModel model;
    const std::size_t open = text.find(" (");
    const std::size_t close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open + 2)
        return model;
    const auto pid = ModelDecimal(text.substr(0, open), UINT32_MAX);
    if (!pid) return model;
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
    if (rest.empty() || rest[0] != ' ') return model;
    const std::vector<std::string_view> fields = Split(rest.substr(1), ' '); // field 3 first
    if (fields.size() < 20) return model;
    for (const std::string_view field : fields)
        if (field.empty()) return model;
    const auto parentPid = ModelDecimal(fields[4 - 3], UINT32_MAX);
    const auto group = ModelInt(fields[5 - 3]);
    const auto session = ModelInt(fields[6 - 3]);
    const auto terminal = ModelInt(fields[7 - 3]);
    const auto flags = ModelDecimal(fields[9 - 3], UINT64_MAX);
    const auto threads = ModelDecimal(fields[20 - 3], UINT64_MAX);
    const auto startTime = ModelDecimal(fields[22 - 3], UINT64_MAX);
    if (fields[0].size() != 1 || !parentPid || !group || !session || !terminal || !flags ||
        !threads || !startTime)
        return model;
    model.valid = true;
    model.pid = static_cast<std::uint32_t>(*pid);
    model.command = text.substr(open + 2, close - open - 2);
    model.state = fields[0][0];
    model.parentPid = static_cast<std::uint32_t>(*parentPid);
    model.group = *group;
    model.session = *session;
    model.terminal = *terminal;
    model.flags = *flags;
    model.threads = *threads;
    model.startTime = *startTime;
    return model;
}

void CheckStatAgainst(const lnx::StatRecord& record, const StatModel& model) {
    Expect(record.valid, "stat: the kernel's form read as invalid");
    Expect(record.pid == model.pid, "stat: another pid");
    Expect(record.command == model.command, "stat: another command");
    Expect(record.state == model.state, "stat: another state");
    Expect(record.parentPid == model.parentPid, "stat: another parent");
    Expect(record.group == model.group, "stat: another process group");
    Expect(record.session == model.session, "stat: another session");
    Expect(record.terminal == model.terminal, "stat: another terminal");
    Expect(record.flags == model.flags, "stat: other flags");
    Expect(record.threads == model.threads, "stat: another thread count");
    Expect(record.startTime == model.startTime, "stat: another start time");
}

void StatFromFields(Reader& in) {
    StatModel fields;
    fields.pid = static_cast<std::uint32_t>(in.Number(4));
    const std::string command = in.Bytes(40); // any bytes: ")", "(", spaces, newlines
    fields.state = "RSDTtXZPI"[in.Byte() % 9];
    fields.parentPid = static_cast<std::uint32_t>(in.Number(4));
    fields.group = static_cast<std::uint32_t>(in.Number(4) & 0x7FFFFFFF);
    fields.session = static_cast<std::uint32_t>(in.Number(4) & 0x7FFFFFFF);
    fields.terminal = static_cast<std::uint32_t>(in.Number(4) & 0x7FFFFFFF);
    fields.flags = in.Number(4);
    fields.threads = in.Number(2) + 1;
    fields.startTime = in.Number(8);
    const int count = 22 + in.Byte() % 31; // older kernels write fewer fields
    std::string text = Decimal(fields.pid) + " (" + command + ") " + fields.state;
    for (int field = 4; field <= count; ++field) {
        text += ' ';
        if (field == 4)
            text += Decimal(fields.parentPid);
        else if (field >= 5 && field <= 7)
            text += Decimal(field == 5   ? fields.group
                            : field == 6 ? fields.session
                                         : fields.terminal);
        else if (field == 9)
            text += Decimal(fields.flags);
        else if (field == 20)
            text += Decimal(fields.threads);
        else if (field == 22)
            text += Decimal(fields.startTime);
        else if (field >= 16 && field <= 19 && (in.Byte() & 1) != 0)
            text += "-" + Decimal(in.Number(2)); // times of children, priority, nice
        else
            text += Decimal(in.Number(2));
    }
    if ((in.Byte() & 1) == 0) text += '\n';
    fields.command = std::string_view(text).substr(Decimal(fields.pid).size() + 2, command.size());
    const lnx::StatRecord record = lnx::ParseStat(text);
    CheckStatAgainst(record, fields);
    Expect(record.command == command, "stat: the command not given back whole");
}

void StatRaw(Reader& in) {
    const std::string text = in.Rest();
    const lnx::StatRecord record = lnx::ParseStat(text);
    if (record.valid) {
        ExpectInside(record.command, text, "stat: the command outside the text");
        // Whatever else it accepts, the command lies between the first "("
        // and the last ")".
        const std::size_t open = text.find('(');
        const std::size_t close = text.rfind(')');
        Expect(open != std::string::npos && close != std::string::npos && close > open &&
                   record.command == std::string_view(text).substr(open + 1, close - open - 1),
               "stat: the command is not what the parentheses hold");
    }
    const StatModel model = ModelStat(text);
    if (model.valid) CheckStatAgainst(record, model);
}

// ---- /proc/PID/status ----
// Lines of "Key:\tvalue"; the name is written escaped, so no line of it
// starts anew. The first line that starts with "Uid:" reads
// "Uid:\tREAL\tEFFECTIVE\tSAVED\tFS".

struct UidModel {
    bool valid = false;
    std::uint32_t real = 0, effective = 0;
};

UidModel ModelStatusUid(std::string_view status) {
    UidModel model;
    for (const std::string_view line : Split(status, '\n')) {
        if (line.substr(0, 4) != "Uid:") continue;
        const std::vector<std::string_view> values = Split(line.substr(4), '\t');
        // An empty piece before the first tab; then the four ids.
        if (values.size() != 5 || !values[0].empty()) return model;
        const auto real = ModelDecimal(values[1], UINT32_MAX);
        const auto effective = ModelDecimal(values[2], UINT32_MAX);
        if (!real || !effective || !ModelDecimal(values[3], UINT32_MAX) ||
            !ModelDecimal(values[4], UINT32_MAX))
            return model;
        model.valid = true;
        model.real = static_cast<std::uint32_t>(*real);
        model.effective = static_cast<std::uint32_t>(*effective);
        return model;
    }
    return model;
}

void CheckStatusAgainst(const lnx::StatusIds& ids, const UidModel& model) {
    Expect(ids.valid, "status: the kernel's Uid line read as invalid");
    Expect(ids.realUid == model.real, "status: another real uid");
    Expect(ids.effectiveUid == model.effective, "status: another effective uid");
}

// The name as status writes it: backslash, newline and tab escaped.
std::string EscapedName(std::string_view name) {
    std::string escaped;
    for (const char c : name) {
        if (c == '\\')
            escaped += "\\\\";
        else if (c == '\n')
            escaped += "\\n";
        else if (c == '\t')
            escaped += "\\t";
        else
            escaped += c;
    }
    return escaped;
}

void StatusFromFields(Reader& in) {
    const std::string name = in.Bytes(40);
    UidModel ids;
    ids.valid = true;
    ids.real = static_cast<std::uint32_t>(in.Number(4));
    ids.effective = static_cast<std::uint32_t>(in.Number(4));
    std::string text = "Name:\t" + EscapedName(name) + "\nUmask:\t0022\nState:\tS (sleeping)\n";
    // Lines of other keys before it, as other kernels write them.
    const int others = in.Byte() % 4;
    for (int i = 0; i < others; ++i) {
        std::string line = in.Bytes(20);
        for (char& c : line)
            if (c == '\n') c = ' ';
        if (line.substr(0, 4) == "Uid:") line[0] = 'X';
        text += line + "\n";
    }
    text += "Uid:\t" + Decimal(ids.real) + "\t" + Decimal(ids.effective) + "\t" +
            Decimal(in.Number(4)) + "\t" + Decimal(in.Number(4)) + "\n";
    text += "Gid:\t1\t1\t1\t1\nFDSize:\t64\n";
    CheckStatusAgainst(lnx::ParseStatusUid(text), ids);
}

void StatusRaw(Reader& in) {
    const std::string text = in.Rest();
    const lnx::StatusIds ids = lnx::ParseStatusUid(text);
    const UidModel model = ModelStatusUid(text);
    if (model.valid) CheckStatusAgainst(ids, model);
}

// ---- maps ----
// "START-END PERMS OFFSET MAJOR:MINOR INODE", each part one token with one
// space after it; then, for a file or a named region, blanks up to a column
// and one more, and the path as the kernel writes it (a newline as \012).

struct MapsModel {
    bool valid = false;
    std::uint32_t major = 0, minor = 0;
    std::uint64_t inode = 0;
    std::string_view path;
};

MapsModel ModelMapsLine(std::string_view line) {
    MapsModel model;
    std::size_t at = 0;
    std::string_view tokens[5];
    for (std::string_view& token : tokens) {
        const std::size_t space = line.find(' ', at);
        token =
            line.substr(at, space == std::string_view::npos ? std::string_view::npos : space - at);
        if (token.empty()) return model;
        at = space == std::string_view::npos ? line.size() : space + 1;
    }
    const std::vector<std::string_view> range = Split(tokens[0], '-');
    const std::vector<std::string_view> device = Split(tokens[3], ':');
    if (range.size() != 2 || !ModelHex(range[0], 16, UINT64_MAX) ||
        !ModelHex(range[1], 16, UINT64_MAX) || tokens[1].size() != 4 ||
        !ModelHex(tokens[2], 16, UINT64_MAX) || device.size() != 2)
        return model;
    // A major of 12 bits and a minor of 20, printed %02x.
    const auto major = ModelHex(device[0], 3, UINT32_MAX);
    const auto minor = ModelHex(device[1], 5, UINT32_MAX);
    const auto inode = ModelDecimal(tokens[4], UINT64_MAX);
    if (!major || !minor || !inode) return model;
    while (at < line.size() && line[at] == ' ')
        ++at;
    model.valid = true;
    model.major = static_cast<std::uint32_t>(*major);
    model.minor = static_cast<std::uint32_t>(*minor);
    model.inode = *inode;
    model.path = line.substr(at);
    return model;
}

// The path as maps writes it, and back.
std::string MapsEscaped(std::string_view path) {
    std::string escaped;
    for (const char c : path)
        escaped += c == '\n' ? std::string("\\012") : std::string(1, c);
    return escaped;
}
std::string ModelMapsPath(std::string_view escaped) {
    std::string path;
    for (std::size_t i = 0; i < escaped.size();) {
        if (escaped.compare(i, 4, "\\012") == 0) {
            path += '\n';
            i += 4;
        } else {
            path += escaped[i++];
        }
    }
    return path;
}

void CheckMapsAgainst(const lnx::MapsLine& line, const MapsModel& model) {
    Expect(line.valid, "maps: the kernel's line read as invalid");
    Expect(line.major == model.major && line.minor == model.minor, "maps: another device");
    Expect(line.inode == model.inode, "maps: another inode");
    Expect(line.path == model.path, "maps: another path");
    Expect(lnx::MapsPath(line.path) == ModelMapsPath(model.path), "maps: the path unescaped wrong");
}

void MapsFromFields(Reader& in) {
    MapsModel fields;
    const std::uint64_t start = in.Number(6) << 12;
    const std::string perms = std::string(1, "r-"[in.Byte() & 1]) + "w-"[in.Byte() & 1] +
                              "x-"[in.Byte() & 1] + "ps"[in.Byte() & 1];
    fields.major = static_cast<std::uint32_t>(in.Number(2) & 0xFFF);
    fields.minor = static_cast<std::uint32_t>(in.Number(3) & 0xFFFFF);
    fields.inode = in.Number(8);
    std::string path;
    switch (in.Byte() % 5) {
    case 0: // anonymous memory
        fields.inode = 0;
        break;
    case 1:
        path = "[heap]";
        break;
    case 2:
        path = "/memfd:" + in.Bytes(30) + " (deleted)";
        break;
    case 3:
        path = "/" + in.Bytes(60) + " (deleted)";
        break;
    default:
        path = "/" + in.Bytes(60);
        break;
    }
    std::string line = Hex(start, 8) + "-" + Hex(start + 0x1000, 8) + " " + perms + " " +
                       Hex(in.Number(4), 8) + " " + Hex(fields.major, 2) + ":" +
                       Hex(fields.minor, 2) + " " + Decimal(fields.inode) + " ";
    const std::string escaped = MapsEscaped(path);
    if (!path.empty()) {
        // The kernel pads to a column (73 on 64 bits), then one blank more.
        if (line.size() < 73) line.append(73 - line.size(), ' ');
        line += ' ' + escaped;
    }
    fields.path = std::string_view(line).substr(line.size() - escaped.size());
    const lnx::MapsLine parsed = lnx::ParseMapsLine(line);
    CheckMapsAgainst(parsed, fields);
    // A path without a backslash of its own comes back as it was.
    if (path.find('\\') == std::string::npos)
        Expect(lnx::MapsPath(parsed.path) == path, "maps: the path not given back whole");
}

void MapsRaw(Reader& in) {
    const std::string text = in.Rest();
    const lnx::MapsLine line = lnx::ParseMapsLine(text);
    if (line.valid) {
        ExpectInside(line.path, text, "maps: the path outside the line");
        lnx::MapsPath(line.path);
    }
    lnx::MapsPath(text);
    Expect(lnx::MapsPath(text) == ModelMapsPath(text), "maps: a text unescaped wrong");
    const MapsModel model = ModelMapsLine(text);
    if (model.valid) CheckMapsAgainst(line, model);
}

// ---- mountinfo ----
// "ID PARENT MAJOR:MINOR ROOT MOUNT_POINT OPTIONS ... - TYPE SOURCE OPTIONS",
// one space between fields, all decimal where numbers; in ROOT and
// MOUNT_POINT a space, tab, newline and backslash are written \040, \011,
// \012 and \134.

struct MountModel {
    bool valid = false;
    std::uint64_t id = 0, parent = 0;
    std::uint32_t major = 0, minor = 0;
    std::string root, mountPoint;
};

std::string MountEscaped(std::string_view path) {
    std::string escaped;
    for (const char c : path) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
            const auto value = static_cast<unsigned char>(c);
            escaped += '\\';
            escaped += static_cast<char>('0' + (value >> 6));
            escaped += static_cast<char>('0' + ((value >> 3) & 7));
            escaped += static_cast<char>('0' + (value & 7));
        } else {
            escaped += c;
        }
    }
    return escaped;
}

// Every \OOO of three octal digits (at most \377) is one byte.
std::string ModelMountUnescape(std::string_view escaped) {
    std::string text;
    for (std::size_t i = 0; i < escaped.size();) {
        if (escaped[i] == '\\' && i + 4 <= escaped.size()) {
            const auto value = ModelNumber(escaped.substr(i + 1, 3), 8, 255);
            if (value) {
                text += static_cast<char>(*value);
                i += 4;
                continue;
            }
        }
        text += escaped[i++];
    }
    return text;
}

MountModel ModelMountLine(std::string_view line) {
    MountModel model;
    const std::vector<std::string_view> fields = Split(line, ' ');
    if (fields.size() < 5) return model;
    for (std::size_t i = 0; i < 5; ++i)
        if (fields[i].empty()) return model;
    const std::vector<std::string_view> device = Split(fields[2], ':');
    const auto id = ModelDecimal(fields[0], UINT32_MAX);
    const auto parent = ModelDecimal(fields[1], UINT32_MAX);
    if (!id || !parent || device.size() != 2) return model;
    const auto major = ModelDecimal(device[0], UINT32_MAX);
    const auto minor = ModelDecimal(device[1], UINT32_MAX);
    if (!major || !minor) return model;
    model.valid = true;
    model.id = *id;
    model.parent = *parent;
    model.major = static_cast<std::uint32_t>(*major);
    model.minor = static_cast<std::uint32_t>(*minor);
    model.root = ModelMountUnescape(fields[3]);
    model.mountPoint = ModelMountUnescape(fields[4]);
    return model;
}

void CheckMountAgainst(const lnx::MountLine& line, const MountModel& model) {
    Expect(line.valid, "mountinfo: the kernel's line read as invalid");
    Expect(line.id == model.id && line.parent == model.parent, "mountinfo: another id");
    Expect(line.major == model.major && line.minor == model.minor, "mountinfo: another device");
    Expect(line.root == model.root, "mountinfo: another root");
    Expect(line.mountPoint == model.mountPoint, "mountinfo: another mount point");
}

void MountFromFields(Reader& in) {
    MountModel fields;
    fields.major = static_cast<std::uint32_t>(in.Number(2) & 0xFFF);
    fields.minor = static_cast<std::uint32_t>(in.Number(3) & 0xFFFFF);
    fields.root = "/" + in.Bytes(30);
    fields.mountPoint = "/" + in.Bytes(40);
    fields.id = in.Number(2);
    fields.parent = in.Number(2);
    const std::string line = Decimal(fields.id) + " " + Decimal(fields.parent) + " " +
                             Decimal(fields.major) + ":" + Decimal(fields.minor) + " " +
                             MountEscaped(fields.root) + " " + MountEscaped(fields.mountPoint) +
                             " rw,relatime shared:1 - ext4 /dev/sda1 rw";
    CheckMountAgainst(lnx::ParseMountLine(line), fields);
}

void MountRaw(Reader& in) {
    const std::string text = in.Rest();
    const lnx::MountLine line = lnx::ParseMountLine(text);
    const MountModel model = ModelMountLine(text);
    if (model.valid) CheckMountAgainst(line, model);
}

// ---- Text ----
// Bytes decode as UTF-8 where they form a well-formed sequence (no overlong
// form, no surrogate, nothing past U+10FFFF); every other byte becomes the
// unit U+DC00 plus the byte. Units encode back: U+DC80..U+DCFF to their byte,
// any other surrogate or value past U+10FFFF to U+FFFD, the rest as UTF-8.

// The length of the well-formed sequence at `at`, 0 if none.
std::size_t ModelSequence(std::string_view bytes, std::size_t at, char32_t& code) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[at + i]); };
    const std::size_t left = bytes.size() - at;
    const unsigned char b0 = byte(0);
    const auto inRange = [](unsigned char b, unsigned char low, unsigned char high) {
        return b >= low && b <= high;
    };
    if (b0 < 0x80) {
        code = b0;
        return 1;
    }
    if (inRange(b0, 0xC2, 0xDF) && left >= 2 && inRange(byte(1), 0x80, 0xBF)) {
        code = (b0 & 0x1Fu) << 6 | (byte(1) & 0x3Fu);
        return 2;
    }
    if (inRange(b0, 0xE0, 0xEF) && left >= 3) {
        const unsigned char low = b0 == 0xE0 ? 0xA0 : 0x80;
        const unsigned char high = b0 == 0xED ? 0x9F : 0xBF;
        if (inRange(byte(1), low, high) && inRange(byte(2), 0x80, 0xBF)) {
            code = (b0 & 0x0Fu) << 12 | (byte(1) & 0x3Fu) << 6 | (byte(2) & 0x3Fu);
            return 3;
        }
    }
    if (inRange(b0, 0xF0, 0xF4) && left >= 4) {
        const unsigned char low = b0 == 0xF0 ? 0x90 : 0x80;
        const unsigned char high = b0 == 0xF4 ? 0x8F : 0xBF;
        if (inRange(byte(1), low, high) && inRange(byte(2), 0x80, 0xBF) &&
            inRange(byte(3), 0x80, 0xBF)) {
            code = (b0 & 0x07u) << 18 | (byte(1) & 0x3Fu) << 12 | (byte(2) & 0x3Fu) << 6 |
                   (byte(3) & 0x3Fu);
            return 4;
        }
    }
    return 0;
}

std::wstring ModelWide(std::string_view bytes) {
    std::wstring text;
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t code = 0;
        const std::size_t length = ModelSequence(bytes, i, code);
        if (length == 0) {
            text += static_cast<wchar_t>(0xDC00 + static_cast<unsigned char>(bytes[i]));
            ++i;
        } else {
            text += static_cast<wchar_t>(code);
            i += length;
        }
    }
    return text;
}

std::string ModelBytes(std::wstring_view text) {
    std::string bytes;
    for (const wchar_t unit : text) {
        std::uint32_t code = static_cast<std::uint32_t>(unit);
        if (code >= 0xDC80 && code <= 0xDCFF) {
            bytes += static_cast<char>(code - 0xDC00);
            continue;
        }
        if ((code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) code = 0xFFFD;
        if (code < 0x80) {
            bytes += static_cast<char>(code);
        } else if (code < 0x800) {
            bytes += static_cast<char>(0xC0 | code >> 6);
            bytes += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            bytes += static_cast<char>(0xE0 | code >> 12);
            bytes += static_cast<char>(0x80 | (code >> 6 & 0x3F));
            bytes += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            bytes += static_cast<char>(0xF0 | code >> 18);
            bytes += static_cast<char>(0x80 | (code >> 12 & 0x3F));
            bytes += static_cast<char>(0x80 | (code >> 6 & 0x3F));
            bytes += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    return bytes;
}

void TextRoundTrips(Reader& in) {
    const std::string prefix = in.Bytes(8);
    const std::string bytes = in.Bytes(255);
    const std::wstring wide = lnx::WideFromBytes(bytes);
    Expect(wide == ModelWide(bytes), "text: bytes decoded wrong");
    Expect(lnx::BytesFromWide(wide) == bytes, "text: bytes not given back as they were");
    // Any units, four bytes each, as wide text that did not come from bytes.
    std::wstring units;
    const std::size_t count = in.Byte() % 33;
    for (std::size_t i = 0; i < count; ++i) {
        // Mostly near the boundaries the encoder draws.
        const std::uint32_t value = static_cast<std::uint32_t>(in.Number(4));
        static const std::uint32_t kNear[] = {0x7F,   0x7FF,  0xD7FF,   0xDC7F,    0xDCFF,
                                              0xDFFF, 0xFFFF, 0x10FFFF, 0xFFFFFFFF};
        const std::uint32_t unit =
            (value & 0x80000000u) != 0 ? kNear[value % 9] + (value >> 8 & 3) - 1 : value & 0x1FFFFF;
        units += static_cast<wchar_t>(unit);
    }
    const std::string encoded = lnx::BytesFromWide(units);
    Expect(encoded == ModelBytes(units), "text: wide text encoded wrong");
    std::string appended = prefix;
    lnx::AppendBytesFromWide(appended, units);
    Expect(appended == prefix + encoded, "text: appended other bytes");
}

// ---- Lines ----

void Lines(Reader& in) {
    const std::string text = in.Rest();
    std::vector<std::string_view> model = Split(text, '\n');
    if (model.back().empty()) model.pop_back(); // a last line end ends no line
    std::size_t at = 0;
    std::size_t line = 0;
    while (at < text.size()) {
        const std::string_view got = lnx::NextLine(text, at);
        ExpectInside(got, text, "lines: a line outside the text");
        Expect(line < model.size() && got == model[line], "lines: another line");
        ++line;
    }
    Expect(line == model.size(), "lines: another number of lines");
    Expect(at == text.size(), "lines: past the end");
    at = text.size() + 1;
    Expect(lnx::NextLine(text, at).empty() && at == text.size(), "lines: a line past the end");
}

// ---- /proc/PID/cgroup ----
// "ID:CONTROLLERS:PATH" per line, ID in decimal, CONTROLLERS a comma list
// (empty for the unified hierarchy, ID 0), PATH any bytes but a line end.
// The systemd line is the last one naming name=systemd, else the last
// unified one; its unit is the last element of its path that is a name
// followed by .service, .scope or .slice, the user's own when an element
// before it is user@NAME.service.

struct CgroupModel {
    bool valid = false;
    std::string path;
    std::string unit;
    bool user = false;
    bool kernelForm = true; // every line of the text is one the kernel writes
};

bool ModelIsUnit(std::string_view element) {
    for (const std::string_view type :
         {std::string_view(".service"), std::string_view(".scope"), std::string_view(".slice")})
        if (element.size() > type.size() && element.substr(element.size() - type.size()) == type)
            return true;
    return false;
}

CgroupModel ModelCgroup(std::string_view text) {
    CgroupModel model;
    std::optional<std::string_view> named, unified;
    for (const std::string_view line : Split(text, '\n')) {
        const std::vector<std::string_view> fields = Split(line, ':');
        if (fields.size() < 3) {
            if (!line.empty()) model.kernelForm = false;
            continue;
        }
        const auto id = ModelDecimal(fields[0], UINT64_MAX);
        if (!id) {
            model.kernelForm = false;
            continue;
        }
        const std::string_view path = line.substr(fields[0].size() + fields[1].size() + 2);
        bool isNamed = false;
        for (const std::string_view controller : Split(fields[1], ','))
            if (controller == "name=systemd") isNamed = true;
        if (isNamed) named = path;
        if (*id == 0 && fields[1].empty()) unified = path;
    }
    const std::optional<std::string_view> chosen = named ? named : unified;
    if (!chosen) return model;
    model.valid = true;
    model.path = std::string(*chosen);
    const std::vector<std::string_view> elements = Split(*chosen, '/');
    std::size_t unitAt = elements.size();
    for (std::size_t i = 0; i < elements.size(); ++i)
        if (ModelIsUnit(elements[i])) unitAt = i;
    if (unitAt == elements.size()) return model;
    model.unit = std::string(elements[unitAt]);
    for (std::size_t i = 0; i < unitAt; ++i)
        if (elements[i].substr(0, 5) == "user@" && elements[i].size() >= 13 &&
            elements[i].substr(elements[i].size() - 8) == ".service")
            model.user = true;
    return model;
}

void CheckCgroupAgainst(const lnx::CgroupPlace& place, const CgroupModel& model,
                        std::string_view text) {
    ExpectInside(place.path, text, "cgroup: the path outside the text");
    ExpectInside(place.unit, place.path, "cgroup: the unit outside the path");
    ExpectInside(place.container, place.path, "cgroup: the container outside the path");
    if (!model.kernelForm) return;
    Expect(place.valid == model.valid, "cgroup: the kernel's text read otherwise");
    if (!model.valid) return;
    Expect(place.path == model.path, "cgroup: another line's path");
    Expect(place.unit == model.unit, "cgroup: another unit");
    Expect((place.owner == lnx::UnitOwner::User) == model.user, "cgroup: another manager");
}

// An element of a cgroup path: any bytes but "/" and a line end.
std::string CgroupElement(Reader& in) {
    std::string element = in.Bytes(12);
    for (char& c : element)
        if (c == '/' || c == '\n') c = '_';
    static const char* const kEndings[] = {"", ".service", ".scope", ".slice"};
    static const char* const kStarts[] = {"", "", "user@", "docker"};
    const std::uint8_t kind = in.Byte();
    return kStarts[kind >> 4 & 3] + element + kEndings[kind & 3];
}

void CgroupFromFields(Reader& in) {
    // An optional container scope first, then the elements the input chooses.
    const std::uint8_t shape = in.Byte();
    std::string container;
    std::string path;
    if ((shape & 1) != 0) {
        container = in.Bytes(16);
        for (char& c : container)
            if (c == '/' || c == '\n') c = '_';
        if (container.empty()) container = "c";
        path += "/docker-" + container + ".scope";
    }
    const std::size_t count = shape >> 1 & 7;
    for (std::size_t i = 0; i < count; ++i)
        path += "/" + CgroupElement(in);
    if (path.empty()) path = "/";
    const bool named = (shape & 0x10) != 0;
    std::string text = "12:cpu,cpuacct:/elsewhere.service\n";
    text += named ? "9:name=systemd:" + path + "\n0::/other.service\n"
                  : "0::" + path + "\n1:name=other:/x.service\n";
    if ((shape & 0x20) != 0) text.pop_back(); // the last line without its end
    const lnx::CgroupPlace place = lnx::ParseCgroup(text);
    const CgroupModel model = ModelCgroup(text);
    Expect(model.valid && model.path == path, "cgroup: the model lost the path");
    CheckCgroupAgainst(place, model, text);
    if (!container.empty()) Expect(place.container == container, "cgroup: another container");
}

void CgroupRaw(Reader& in) {
    const std::string text = in.Rest();
    CheckCgroupAgainst(lnx::ParseCgroup(text), ModelCgroup(text), text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in{data, size};
    switch (in.Byte() % 12) {
    case 0:
        StatFromFields(in);
        break;
    case 1:
        StatRaw(in);
        break;
    case 2:
        StatusFromFields(in);
        break;
    case 3:
        StatusRaw(in);
        break;
    case 4:
        MapsFromFields(in);
        break;
    case 5:
        MapsRaw(in);
        break;
    case 6:
        MountFromFields(in);
        break;
    case 7:
        MountRaw(in);
        break;
    case 8:
        TextRoundTrips(in);
        break;
    case 9:
        Lines(in);
        break;
    case 10:
        CgroupFromFields(in);
        break;
    default:
        CgroupRaw(in);
        break;
    }
    return 0;
}
