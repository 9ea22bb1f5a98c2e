/*
 * Resolves the home folder, the system root and the per-user data, cache, state and config
 * folders, and does purely textual path arithmetic. Home comes from the test override first.
 * Otherwise it comes from a cache filled once, on first use, from the home override variable or
 * the account database. The XDG variables are honoured only when home is not overridden; otherwise
 * each folder goes below home. gMutex guards the two test overrides, while the flag read by
 * envOverride is atomic.
 */
#include "platform/Places.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace velmora::places {

namespace {
std::atomic<bool> gOverridesAllowed{true};
std::mutex gMutex;
std::optional<std::string> gTestHome;
std::optional<std::string> gTestRoot;

std::string envOverride(const char* name) {
    // Once overrides are disabled, every override variable reads as empty.
    if (!gOverridesAllowed.load()) return {};
    const char* v = std::getenv(name);
    // Only absolute values count; empty or relative ones are ignored.
    return (v && *v == '/') ? std::string(v) : std::string();
}

std::string accountHome() {
    if (auto over = envOverride("VELMORA_HOME"); !over.empty()) return standardizePath(over);
    return accountHomeDirectory();
}

struct HomeCache {
    std::string home, library;
};

HomeCache& homeCache() {
    // Runs once, on first use. Later changes to the environment, or disabling overrides, leave the
    // cached home as it was.
    static HomeCache cache = [] {
        HomeCache c;
        c.home = accountHome();
        c.library = joinPath(c.home, "Library");
        return c;
    }();
    return cache;
}

// $XDG_<name>, honoured only when it is absolute and no VELMORA_HOME is in force.
std::string xdgDir(const char* envName, const char* fallbackBelowHome) {
    // An override from either the environment or a test makes the folders follow that home instead
    // of the XDG variables.
    bool homeOverridden = !envOverride("VELMORA_HOME").empty();
    {
        std::lock_guard lock(gMutex);
        homeOverridden = homeOverridden || gTestHome.has_value();
    }
    if (!homeOverridden) {
        const char* v = std::getenv(envName);
        if (v && *v == '/') return standardizePath(v);
    }
    return joinPath(realHomeDirectory(), fallbackBelowHome);
}

std::string ensureDir(std::string path) {
    std::error_code ec;
    // Errors are ignored: the path is returned even when creation failed.
    std::filesystem::create_directories(path, ec);
    return path;
}
} // namespace

void disableEnvironmentOverrides() { gOverridesAllowed = false; }
bool environmentOverridesAllowed() { return gOverridesAllowed.load(); }

std::string realHomeDirectory() {
    {
        std::lock_guard lock(gMutex);
        if (gTestHome) return *gTestHome;
    }
    return homeCache().home;
}

std::string accountHomeDirectory() {
    // If 16 KiB is too small, getpwuid_r fails, and the code falls back to $HOME.
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* result = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir && *result->pw_dir)
        return standardizePath(result->pw_dir);
    const char* env = std::getenv("HOME");
    if (env && *env == '/') return standardizePath(env);
    return "/";
}

std::string userLibraryDirectory() { return joinPath(realHomeDirectory(), "Library"); }

void setHomeForTesting(std::optional<std::string> home) {
    std::lock_guard lock(gMutex);
    // The path is standardized when set; nullopt clears the override.
    gTestHome = home ? std::optional(standardizePath(*home)) : std::nullopt;
}

std::string systemRoot() {
    {
        std::lock_guard lock(gMutex);
        if (gTestRoot) return *gTestRoot;
    }
    auto over = envOverride("VELMORA_SYSTEM_ROOT");
    return over.empty() ? std::string("/") : standardizePath(over);
}

void setSystemRootForTesting(std::optional<std::string> root) {
    std::lock_guard lock(gMutex);
    gTestRoot = root ? std::optional(standardizePath(*root)) : std::nullopt;
}

std::string systemPath(std::string_view absolutePath) {
    auto root = systemRoot();
    // With the real root the path is returned as given; otherwise it goes below the root, so root
    // "/tmp/r" and "/etc/x" give "/tmp/r/etc/x".
    if (root == "/") return std::string(absolutePath);
    return joinPath(root, absolutePath);
}

std::string dataHome() { return xdgDir("XDG_DATA_HOME", ".local/share"); }
std::string applicationSupportDirectory() { return ensureDir(joinPath(dataHome(), "Velmora")); }
std::string cachesDirectory() { return ensureDir(joinPath(xdgDir("XDG_CACHE_HOME", ".cache"), "Velmora")); }
std::string logsDirectory() { return ensureDir(joinPath(xdgDir("XDG_STATE_HOME", ".local/state"), "Velmora")); }
std::string configDirectory() { return ensureDir(joinPath(xdgDir("XDG_CONFIG_HOME", ".config"), "Velmora")); }

std::string abbreviateHome(std::string_view path, std::string_view home) {
    while (home.size() > 1 && home.back() == '/') home.remove_suffix(1);
    // An empty or "/" home would match every path, so nothing is abbreviated.
    if (home.empty() || home == "/") return std::string(path);
    if (path == home) return "~";
    // The match must end at a component boundary: home "/home/a" does not abbreviate "/home/ab".
    if (path.size() > home.size() && path.substr(0, home.size()) == home && path[home.size()] == '/')
        return "~" + std::string(path.substr(home.size()));
    return std::string(path);
}

std::string expandHome(std::string_view path, std::string_view home) {
    if (path == "~") return std::string(home);
    // "~name" forms are left unchanged.
    if (path.size() >= 2 && path[0] == '~' && path[1] == '/') return joinPath(home, path.substr(2));
    return std::string(path);
}

std::string standardizePath(std::string_view path) {
    bool absolute = !path.empty() && path[0] == '/';
    std::vector<std::string_view> parts;
    size_t i = 0;
    // The loop uses <= so the text after the last slash is handled; i becomes size + 1 and the
    // loop ends.
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        auto part = path.substr(i, j - i);
        if (part.empty() || part == ".") {
        } else if (part == "..") {
            // A ".." removes a real component. In an absolute path a ".." at the root is dropped
            // ("/../a" gives "/a"); a relative path keeps it ("a/../.." gives "..").
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!absolute)
                parts.push_back(part);
        } else {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out = absolute ? "/" : "";
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k) out += '/';
        out += parts[k];
    }
    // Nothing left gives "/" for an absolute path, or "." otherwise.
    if (out.empty()) out = absolute ? "/" : ".";
    return out;
}

std::string lastComponent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/") return "";
    auto pos = path.rfind('/');
    return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

std::string parentPath(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    auto pos = path.rfind('/');
    // A path with no slash has "." as parent: "a" gives ".".
    if (pos == std::string_view::npos) return ".";
    if (pos == 0) return "/";
    return std::string(path.substr(0, pos));
}

std::string joinPath(std::string_view a, std::string_view b) {
    std::string out(a);
    while (!b.empty() && b.front() == '/') b.remove_prefix(1);
    if (out.empty()) return "/" + std::string(b);
    if (out.back() != '/') out += '/';
    out += b;
    // A trailing slash from b is removed ("/x" and "y/" give "/x/y"). With an empty b, a's added
    // slash stays: "/x" and "" give "/x/".
    if (out.size() > 1 && out.back() == '/' && !b.empty()) out.pop_back();
    return out;
}

} // namespace velmora::places
