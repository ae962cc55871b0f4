/*
 * Parses what the kernel writes under /proc: a process's stat, status, maps, mountinfo and cgroup
 * texts, and the links of its sockets. Texts of several lines are cut by NextLine, fields by
 * position, and numbers go through strict readers that refuse stray characters and overflow. Bad
 * input does not throw: the record comes back with its valid flag unset, though fields read before
 * the fault may already be filled, so callers must test the flag first.
 */
#include "linux/ProcText.h"

#include <initializer_list>

namespace lnx {

namespace {

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Skips spaces (and, where asked, tabs) at `at`.
void SkipBlanks(std::string_view text, std::size_t& at, bool tabs = false) {
    while (at < text.size() && (text[at] == ' ' || (tabs && text[at] == '\t')))
        ++at;
}

// A field up to the next space (or the end), moving `at` past it.
std::string_view Field(std::string_view text, std::size_t& at) {
    // The result is empty when `at` stands on a space or at the end, which LeadingFields takes as
    // a missing field.
    const std::size_t start = at;
    while (at < text.size() && text[at] != ' ')
        ++at;
    return text.substr(start, at - start);
}

// A whole field of decimal digits that fits 64 bits.
bool Decimal(std::string_view field, std::uint64_t& value) {
    // The largest 64-bit number has 20 digits.
    if (field.empty() || field.size() > 20) return false;
    std::uint64_t result = 0;
    for (const char c : field) {
        if (!IsDigit(c)) return false;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, since the product could wrap unnoticed: after
        // 1844674407370955161 a digit 5 still fits and a 6 is refused.
        if (result > (UINT64_MAX - digit) / 10) return false;
        result = result * 10 + digit;
    }
    value = result;
    return true;
}

// A whole field that the kernel writes as a signed 32-bit number.
bool SignedDecimal(std::string_view field, std::int64_t& value) {
    const bool negative = !field.empty() && field[0] == '-';
    std::uint64_t magnitude = 0;
    // The negative side reaches one further: -2147483648 is accepted, 2147483648 is not. A lone
    // minus leaves an empty field, which Decimal refuses.
    if (!Decimal(negative ? field.substr(1) : field, magnitude) ||
        magnitude > (negative ? 0x80000000u : 0x7FFFFFFFu))
        return false;
    value = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    return true;
}

bool Number32(std::string_view field, std::uint32_t& value, bool hex) {
    // At most 8 hexadecimal or 10 decimal digits. Even 9999999999 fits the 64-bit result, so the
    // loop needs no overflow check and one comparison after it is enough.
    if (field.empty() || field.size() > 8 + (hex ? 0 : 2)) return false;
    std::uint64_t result = 0;
    for (const char c : field) {
        const int digit = hex ? HexValue(c) : (IsDigit(c) ? c - '0' : -1);
        if (digit < 0) return false;
        result = result * (hex ? 16 : 10) + static_cast<std::uint64_t>(digit);
    }
    if (result > UINT32_MAX) return false;
    value = static_cast<std::uint32_t>(result);
    return true;
}

// "MAJOR:MINOR", in hexadecimal (maps) or decimal (mountinfo).
bool DeviceField(std::string_view field, bool hex, std::uint32_t& major, std::uint32_t& minor) {
    // A second colon ends up in the minor part and is refused there as no digit.
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) return false;
    return Number32(field.substr(0, colon), major, hex) &&
           Number32(field.substr(colon + 1), minor, hex);
}

// The first fields of a line, each at least one character, moving `at` past
// them; false when the line has fewer.
template <std::size_t Count>
bool LeadingFields(std::string_view line, std::size_t& at, std::string_view (&fields)[Count]) {
    // Afterwards `at` stands right behind the last field, from where ParseMapsLine goes on to the
    // path.
    for (std::string_view& field : fields) {
        SkipBlanks(line, at);
        field = Field(line, at);
        if (field.empty()) return false;
    }
    return true;
}

// Undoes the octal escapes \OOO of mountinfo.
std::string Unescape(std::string_view escaped) {
    std::string text;
    text.reserve(escaped.size());
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        // The first digit stops at 3 so that the value fits a byte: \040 gives 0 * 64 + 4 * 8 + 0
        // = 32, a space, and \377 gives 255. A backslash that starts no such escape is kept as it
        // is.
        if (escaped[i] == '\\' && i + 3 < escaped.size() && escaped[i + 1] >= '0' &&
            escaped[i + 1] <= '3' && escaped[i + 2] >= '0' && escaped[i + 2] <= '7' &&
            escaped[i + 3] >= '0' && escaped[i + 3] <= '7') {
            text.push_back(static_cast<char>((escaped[i + 1] - '0') * 64 +
                                             (escaped[i + 2] - '0') * 8 + (escaped[i + 3] - '0')));
            i += 3;
        } else {
            text.push_back(escaped[i]);
        }
    }
    return text;
}

} // namespace

StatRecord ParseStat(std::string_view text) {
    StatRecord record;
    // The command may itself hold spaces and parentheses, so it runs from the first opening to the
    // last closing one: "7 (a) b) S" has the command "a) b".
    const std::size_t open = text.find('(');
    const std::size_t close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        return record;
    std::uint64_t pid = 0;
    std::string_view pidField = text.substr(0, open);
    while (!pidField.empty() && pidField.back() == ' ')
        pidField.remove_suffix(1);
    if (!Decimal(pidField, pid) || pid > UINT32_MAX) return record;
    record.pid = static_cast<std::uint32_t>(pid);
    record.command = text.substr(open + 1, close - open - 1);

    // Field 3 on: single spaces between them, the line end after the last.
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
    std::size_t at = 0;
    // Counts fields as the kernel numbers them; the pid and the command are the first two.
    int field = 2;
    bool haveParent = false, haveFlags = false, haveThreads = false;
    while (at < rest.size()) {
        // Field stops on a space or at the end, so this can fail only right after the closing
        // parenthesis.
        if (rest[at] != ' ') return record;
        ++at;
        const std::string_view value = Field(rest, at);
        ++field;
        if (field == 3) {
            if (value.size() != 1) return record;
            record.state = value[0];
            continue;
        }
        std::uint64_t number = 0;
        if (field == 4) {
            // A bad parent, flags or thread count does not stop the reading; it keeps `valid`
            // false at field 22. The fields between them that are read as signed numbers end it at
            // once.
            haveParent = Decimal(value, number) && number <= UINT32_MAX;
            record.parentPid = static_cast<std::uint32_t>(number);
        } else if (field >= 5 && field <= 7) {
            // A terminal's number is written as a signed int.
            std::int64_t signedNumber = 0;
            if (!SignedDecimal(value, signedNumber)) return record;
            // The conversion keeps the bits, so -1 becomes 4294967295.
            const auto unit = static_cast<std::uint32_t>(signedNumber);
            (field == 5 ? record.group : field == 6 ? record.session : record.terminal) = unit;
        } else if (field == 9) {
            haveFlags = Decimal(value, number);
            record.flags = number;
        } else if (field == 20) {
            haveThreads = Decimal(value, number);
            record.threads = number;
        } else if (field == 22) {
            if (!Decimal(value, number)) return record;
            record.startTime = number;
            // Set only here, so a text that ends before the start time stays invalid. Later fields
            // are not looked at.
            record.valid = haveParent && haveFlags && haveThreads;
            return record;
        }
    }
    return record;
}

StatusIds ParseStatusUid(std::string_view status) {
    StatusIds ids;
    std::size_t at = 0;
    while (at < status.size()) {
        const std::string_view line = NextLine(status, at);
        if (line.substr(0, 4) != "Uid:") continue;
        std::size_t p = 4;
        // The line starts with the real and the effective id; what follows them is not read.
        // "Uid:", 1000, 0 gives real 1000 and effective 0.
        std::uint64_t values[2] = {0, 0};
        for (std::uint64_t& value : values) {
            SkipBlanks(line, p, true);
            const std::size_t start = p;
            while (p < line.size() && IsDigit(line[p]))
                ++p;
            // No digits at this point means an empty field, which Decimal refuses; no later line
            // is tried then.
            if (!Decimal(line.substr(start, p - start), value) || value > UINT32_MAX) return ids;
        }
        ids.realUid = static_cast<std::uint32_t>(values[0]);
        ids.effectiveUid = static_cast<std::uint32_t>(values[1]);
        ids.valid = true;
        return ids;
    }
    return ids;
}

MapsLine ParseMapsLine(std::string_view line) {
    MapsLine record;
    std::size_t at = 0;
    // Address range, permissions, offset, device and inode.
    std::string_view fields[5];
    if (!LeadingFields(line, at, fields)) return record;
    if (!DeviceField(fields[3], true, record.major, record.minor)) return record;
    if (!Decimal(fields[4], record.inode)) return record;
    record.range = fields[0];
    SkipBlanks(line, at);
    // The path is the whole rest of the line, since it may contain spaces. It is empty for an
    // anonymous mapping.
    record.path = line.substr(at);
    record.valid = true;
    return record;
}

std::string MapsPath(std::string_view escaped) {
    std::string path;
    path.reserve(escaped.size());
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        // Only the newline is undone here, unlike in mountinfo: a \040 in a maps path stays as
        // four characters. Near the end substr gives a shorter piece, which does not match.
        if (escaped[i] == '\\' && escaped.substr(i, 4) == "\\012") {
            path.push_back('\n');
            i += 3;
        } else {
            path.push_back(escaped[i]);
        }
    }
    return path;
}

std::string_view NextLine(std::string_view text, std::size_t& at) {
    // An empty line also returns an empty view, so callers must loop on `at` and not on the
    // result. A newline at the very end yields no extra line.
    if (at >= text.size()) {
        at = text.size();
        return std::string_view();
    }
    const std::size_t end = text.find('\n', at);
    const std::size_t stop = end == std::string_view::npos ? text.size() : end;
    const std::string_view line = text.substr(at, stop - at);
    at = end == std::string_view::npos ? text.size() : end + 1;
    return line;
}

MountLine ParseMountLine(std::string_view line) {
    MountLine record;
    std::size_t at = 0;
    // Mount id, parent id, device, root and mount point.
    std::string_view fields[5];
    if (!LeadingFields(line, at, fields)) return record;
    if (!Decimal(fields[0], record.id) || !Decimal(fields[1], record.parent)) return record;
    if (!DeviceField(fields[2], false, record.major, record.minor)) return record;
    // Unescaping has to follow the splitting: a space in a path is written \040, and undone
    // earlier it would cut the path in two.
    record.root = Unescape(fields[3]);
    record.mountPoint = Unescape(fields[4]);
    record.valid = !record.root.empty() && !record.mountPoint.empty();
    return record;
}

ProcOptions ProcMountOptions(std::string_view mountinfo, std::uint32_t major, std::uint32_t minor) {
    ProcOptions options;
    std::size_t at = 0;
    while (at < mountinfo.size()) {
        const std::string_view line = NextLine(mountinfo, at);
        const MountLine mount = ParseMountLine(line);
        if (!mount.valid || mount.major != major || mount.minor != minor) continue;
        // After the optional tags: " - TYPE SOURCE SUPER_OPTIONS".
        const std::size_t dash = line.find(" - ");
        if (dash == std::string_view::npos) continue;
        std::string_view rest = line.substr(dash + 3);
        const std::size_t typeEnd = rest.find(' ');
        if (typeEnd == std::string_view::npos || rest.substr(0, typeEnd) != "proc") continue;
        rest = rest.substr(typeEnd + 1);
        const std::size_t sourceEnd = rest.find(' ');
        if (sourceEnd == std::string_view::npos) continue;
        const std::string_view super = rest.substr(sourceEnd + 1);
        // The last option sets `from` to one past the size, which ends the loop; `<=` also admits
        // an empty list or a trailing empty option, and neither matches.
        for (std::size_t from = 0; from <= super.size();) {
            std::size_t comma = super.find(',', from);
            if (comma == std::string_view::npos) comma = super.size();
            const std::string_view option = super.substr(from, comma - from);
            from = comma + 1;
            if (option.substr(0, 8) == "hidepid=") {
                const std::string_view value = option.substr(8);
                // Numbers and names are both accepted and kept as written, so callers may meet "2"
                // or "invisible". Other values leave the option as it was.
                if (value == "2" || value == "invisible" || value == "4" || value == "ptraceable")
                    options.hidepid = std::string(value);
            } else if (option.substr(0, 4) == "gid=") {
                std::uint64_t gid = 0;
                if (Decimal(option.substr(4), gid) && gid <= UINT32_MAX) {
                    options.hasGid = true;
                    options.gid = static_cast<std::uint32_t>(gid);
                }
            }
        }
        // The first proc mount of this device decides: these options belong to the superblock,
        // which its other mounts share.
        return options;
    }
    return options;
}

bool ParseSocketLink(std::string_view link, std::uint64_t& inode) {
    constexpr std::string_view kPrefix = "socket:[";
    // Room for at least one digit and the closing bracket. For "socket:[4242]", 13 - 8 - 1 leaves
    // the 4 digits.
    if (link.size() < kPrefix.size() + 2 || link.substr(0, kPrefix.size()) != kPrefix ||
        link.back() != ']')
        return false;
    return Decimal(link.substr(kPrefix.size(), link.size() - kPrefix.size() - 1), inode);
}

namespace {

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool EndsWith(std::string_view text, std::string_view suffix) {
    // Without the size check the subtraction would wrap around and substr would throw.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// An element named like a unit: a name, then one of the unit types that own
// cgroups.
bool IsUnitName(std::string_view element) {
    for (const std::string_view type : {".service", ".scope", ".slice"})
        if (element.size() > type.size() && EndsWith(element, type)) return true;
    return false;
}

// What lies between prefix and suffix when the element has both around a
// name that is not empty.
std::string_view Between(std::string_view element, std::string_view prefix,
                         std::string_view suffix) {
    // `<=` refuses an empty name and keeps prefix and suffix from overlapping, so the length
    // computed below cannot wrap.
    if (element.size() <= prefix.size() + suffix.size() || !StartsWith(element, prefix) ||
        !EndsWith(element, suffix))
        return {};
    return element.substr(prefix.size(), element.size() - prefix.size() - suffix.size());
}

// The container an element of a cgroup path stands for, as the runtimes
// name their cgroups: under systemd a scope (docker-ID.scope, libpod-ID.scope,
// cri-containerd-ID.scope, crio-ID.scope), otherwise a folder named by the id
// below the runtime's own (docker/ID, libpod_parent/libpod-ID,
// kubepods/.../podUID/ID, lxc/NAME, lxc.payload.NAME). A runtime's monitor
// (libpod-conmon-, crio-conmon-, lxc.monitor.) runs outside the container.
std::string_view ContainerOf(std::string_view element, std::string_view parent, bool inKubepods) {
    // Must come first: "libpod-conmon-ID.scope" also fits the prefix "libpod-" and would pass as a
    // container called "conmon-ID".
    if (StartsWith(element, "libpod-conmon-") || StartsWith(element, "crio-conmon-")) return {};
    for (const std::string_view prefix : {"docker-", "libpod-", "cri-containerd-", "crio-"}) {
        const std::string_view id = Between(element, prefix, ".scope");
        if (!id.empty()) return id;
    }
    if (parent == "libpod_parent" && element.size() > 7 && StartsWith(element, "libpod-"))
        return element.substr(7);
    if (element.size() > 12 && StartsWith(element, "lxc.payload.")) return element.substr(12);
    if (parent == "docker" || parent == "lxc") return element;
    // Under systemd the pod's folder is a slice whose name starts with "kubepods", so this covers
    // only the plain folder layout; the scopes were handled above.
    if (inKubepods && StartsWith(parent, "pod")) return element;
    return {};
}

} // namespace

// Works in two passes: first it chooses the line whose path tells the process's place, then it
// walks that path from the root down for the container, the unit and the unit's owner.
CgroupPlace ParseCgroup(std::string_view text) {
    CgroupPlace place;
    bool fromNamedHierarchy = false;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::string_view line = NextLine(text, at);
        const std::size_t first = line.find(':');
        if (first == std::string_view::npos) continue;
        // Only the first two colons separate fields; later ones belong to the path.
        const std::size_t second = line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        std::uint64_t id = 0;
        if (!Decimal(line.substr(0, first), id)) continue;
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        bool named = false;
        for (std::size_t from = 0; from <= controllers.size();) {
            std::size_t comma = controllers.find(',', from);
            if (comma == std::string_view::npos) comma = controllers.size();
            if (controllers.substr(from, comma - from) == "name=systemd") named = true;
            from = comma + 1;
        }
        const bool unified = id == 0 && controllers.empty();
        // systemd's named hierarchy wins over the unified one in either order: "0::/b" and
        // "1:name=systemd:/a" give /a whichever comes first.
        if (named || (unified && !fromNamedHierarchy)) {
            place.valid = true;
            place.path = line.substr(second + 1);
            fromNamedHierarchy = named;
        }
    }
    if (!place.valid) return place;

    std::string_view parent;
    bool inKubepods = false;
    bool belowUserManager = false;
    for (std::size_t from = 0; from <= place.path.size();) {
        std::size_t slash = place.path.find('/', from);
        if (slash == std::string_view::npos) slash = place.path.size();
        const std::string_view element = place.path.substr(from, slash - from);
        from = slash + 1;
        if (element.empty()) continue;
        // The outermost container is kept, while the unit below is overwritten on the way down and
        // ends as the innermost.
        if (place.container.empty()) place.container = ContainerOf(element, parent, inKubepods);
        if (IsUnitName(element)) {
            place.unit = element;
            place.owner = belowUserManager ? UnitOwner::User : UnitOwner::System;
            if (StartsWith(element, "user@") && EndsWith(element, ".service"))
                belowUserManager = true;
        }
        // This and `parent` are updated last, because ContainerOf must see only what lies above
        // the element.
        if (StartsWith(element, "kubepods")) inKubepods = true;
        parent = element;
    }
    return place;
}

} // namespace lnx
