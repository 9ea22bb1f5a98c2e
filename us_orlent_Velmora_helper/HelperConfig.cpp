/*
 * Turns the helper's argv into a HelperConfig and finds users' home folders. parseCommandLine
 * reads options strictly as name–value pairs starting at argv[1]. It checks each value and fails
 * on the first bad or unknown option, while --tool values go into ToolTable as they are read.
 * homeFolder prefers a --user-home entry over the user database.
 */
#include "us_orlent_Velmora_helper/HelperConfig.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <pwd.h>

#include "platform/BlockDevices.h"
#include "platform/Places.h"
#include "platform/ToolTable.h"

namespace velmora::helper {

std::optional<HelperConfig> parseCommandLine(int argc, char** argv, std::string* error) {
    HelperConfig c;
    // Records the reason only when the caller passed an error pointer; the result is empty either
    // way.
    auto fail = [&](std::string why) -> std::optional<HelperConfig> {
        if (error) *error = std::move(why);
        return std::nullopt;
    };
    auto absolute = [](const std::string& p) { return !p.empty() && p[0] == '/'; };
    for (int i = 1; i < argc; ++i) {
        std::string opt = argv[i];
        // Every option takes a value, so an option left in last place, such as a lone "--socket",
        // fails here.
        if (i + 1 >= argc) return fail("missing value after " + opt);
        std::string value = argv[++i];
        if (opt == "--socket") {
            if (!absolute(value)) return fail("--socket needs an absolute path");
            c.socketPath = value;
        } else if (opt == "--listen-fd") {
            int fd = -1;
            auto r = std::from_chars(value.data(), value.data() + value.size(), fd);
            // The whole value must parse as a non-negative int, so "3x" and "-1" are both refused.
            if (r.ec != std::errc() || r.ptr != value.data() + value.size() || fd < 0) return fail("bad --listen-fd");
            c.listenFd = fd;
        } else if (opt == "--trust-client") {
            if (!absolute(value)) return fail("--trust-client needs an absolute path");
            c.trustedClients.push_back(value);
        } else if (opt == "--idle-exit") {
            char* end = nullptr;
            double s = std::strtod(value.c_str(), &end);
            // Fractional seconds from 0 to 86400 are accepted and truncated to milliseconds: "1.5"
            // gives 1500 ms. "inf" and "nan" fail the isfinite test.
            if (end == value.c_str() || *end || !std::isfinite(s) || s < 0 || s > 86400) return fail("bad --idle-exit");
            c.idleExit = std::chrono::milliseconds(int64_t(s * 1000));
        } else if (opt == "--frame-timeout") {
            char* end = nullptr;
            double s = std::strtod(value.c_str(), &end);
            if (end == value.c_str() || *end || !std::isfinite(s) || s <= 0 || s > 3600)
                return fail("bad --frame-timeout");
            // The value must be above zero and is raised to at least 1 ms. A tiny value such as
            // "0.0001" truncates to 0 and becomes 1 ms instead.
            c.frameTimeout = std::chrono::milliseconds(std::max<int64_t>(1, int64_t(s * 1000)));
        } else if (opt == "--tool") {
            auto eq = value.find('=');
            // Splits at the first '='. An empty name is refused but an empty path is accepted, so
            // "blkid=" reaches ToolTable::set with an empty path.
            if (eq == std::string::npos || eq == 0) return fail("--tool needs NAME=PATH");
            std::string path = value.substr(eq + 1);
            if (!path.empty() && !absolute(path)) return fail("--tool needs an absolute path");
            ToolTable::set(value.substr(0, eq), path);
        } else if (opt == "--user-home") {
            auto eq = value.find('=');
            uid_t uid = 0;
            if (eq == std::string::npos) return fail("--user-home needs UID=PATH");
            auto r = std::from_chars(value.data(), value.data() + eq, uid);
            // The uid must fill everything before '=', and the path must be absolute. A repeated
            // uid keeps the last path given.
            if (r.ec != std::errc() || r.ptr != value.data() + eq || !absolute(value.substr(eq + 1)))
                return fail("bad --user-home");
            c.userHomes[uid] = places::standardizePath(value.substr(eq + 1));
        } else if (opt == "--system-root") {
            if (!absolute(value)) return fail("--system-root needs an absolute path");
            c.systemRoot = places::standardizePath(value);
        } else if (opt == "--volumes-root") {
            if (!absolute(value)) return fail("--volumes-root needs an absolute path");
            c.volumesRoot = places::standardizePath(value);
        } else if (opt == "--external-disk") {
            if (!blockdev::isKernelName(value)) return fail("--external-disk needs a kernel device name");
            c.externalDisks.push_back(value);
        } else {
            return fail("unknown option " + opt);
        }
    }
    return c;
}

std::optional<std::string> homeFolder(const HelperConfig& config, uid_t uid) {
    if (auto it = config.userHomes.find(uid); it != config.userHomes.end()) return it->second;
    // Without a configured entry, getpwuid_r reads the user database with a 16 KiB buffer. A
    // failed lookup (a buffer too small for the entry included), a missing entry or a home that
    // isn't absolute all give nothing.
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* result = nullptr;
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &result) != 0 || !result || !result->pw_dir ||
        result->pw_dir[0] != '/')
        return std::nullopt;
    return places::standardizePath(result->pw_dir);
}

} // namespace velmora::helper
