/*
 * Parses the kernel's mountinfo text into MountEntry records, one per line. Each line is split on
 * single spaces. The fields after the "-" separator hold the type, source and superblock options;
 * they are found by scanning, because the optional fields before it vary in number. Path-like
 * fields are unescaped, but per-mount options are kept raw.
 */
#include "platform/MountTable.h"

#include <charconv>

#include "platform/FileOps.h"

namespace velmora {

// Wrapping the list in commas matches "ro" only as a whole option: "rw,errors=remount-ro" does not
// match.
bool MountEntry::readOnly() const { return ("," + options + ",").find(",ro,") != std::string::npos; }

std::string unescapeMountField(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        // Needs three characters after the backslash. A backslash not followed by three octal
        // digits is copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size()) {
            bool octal = true;
            int v = 0;
            for (size_t k = 1; k <= 3; ++k) {
                char c = field[i + k];
                if (c < '0' || c > '7')
                    octal = false;
                else
                    v = v * 8 + (c - '0');
            }
            if (octal) {
                out += char(v);
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

std::vector<MountEntry> parseMountTable(std::string_view text) {
    std::vector<MountEntry> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // A last line with no newline is consumed whole.
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);

        // id parent major:minor root mountpoint options [optional fields…] - fstype source superoptions
        std::vector<std::string_view> fields;
        size_t pos = 0;
        while (pos < line.size()) {
            size_t end = line.find(' ', pos);
            if (end == std::string_view::npos) end = line.size();
            // Two spaces in a row yield an empty field.
            fields.push_back(line.substr(pos, end - pos));
            pos = end + 1;
        }
        // Lines with fewer than six fields, such as an empty line, are skipped.
        if (fields.size() < 6) continue;
        // With no "-" found, dash equals the field count, and type, source and superblock options
        // stay empty.
        size_t dash = 6;
        while (dash < fields.size() && fields[dash] != "-") ++dash;

        MountEntry e;
        auto devno = fields[2];
        auto colon = devno.find(':');
        // A device field without a colon drops the whole line.
        if (colon == std::string_view::npos) continue;
        // A number that fails to parse leaves major or minor at 0.
        std::from_chars(devno.data(), devno.data() + colon, e.major);
        std::from_chars(devno.data() + colon + 1, devno.data() + devno.size(), e.minor);
        e.root = unescapeMountField(fields[3]);
        e.mountPoint = unescapeMountField(fields[4]);
        e.options = std::string(fields[5]);
        if (dash + 1 < fields.size()) e.fsType = unescapeMountField(fields[dash + 1]);
        if (dash + 2 < fields.size()) e.source = unescapeMountField(fields[dash + 2]);
        if (dash + 3 < fields.size()) e.superOptions = unescapeMountField(fields[dash + 3]);
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<MountEntry> readMountTable() {
    // A read failure gives an empty table.
    auto text = fileops::readFile("/proc/self/mountinfo");
    return text ? parseMountTable(*text) : std::vector<MountEntry>{};
}

} // namespace velmora
