/*
 * Holds the static browser and category tables and the path logic built on them. Each BrowserSpec
 * row says where a browser keeps its profiles and caches, relative to the Library or the home
 * folder. baseFolder and root turn a row into absolute paths, and root tries altPaths when the
 * primary folder is missing. browserProfiles then lists profile folders by engine: named folders
 * for Chromium, every child for Firefox, profiles.ini when the row asks for it, and none for
 * Safari. Both tables are function-local statics built on first use.
 */
#include "Velmora/Cleaners/BrowserSpec.h"

#include "Velmora/Core/ScanModels.h"
#include "platform/FileOps.h"
#include "platform/Places.h"

namespace velmora {

const std::vector<BrowserCategoryInfo>& browserCategories() {
    // Rows follow the enum's order, which categoryInfo relies on. For example, passwords has value
    // 4 and reads the fifth row.
    static const std::vector<BrowserCategoryInfo> all = {
        {BrowserCategory::history, "history", "History", false},
        {BrowserCategory::cookies, "cookies", "Cookies", false},
        {BrowserCategory::cache, "cache", "Cache", false},
        {BrowserCategory::autofill, "autofill", "Autofill", true},
        {BrowserCategory::passwords, "passwords", "Saved Passwords", true},
    };
    return all;
}

const BrowserCategoryInfo& categoryInfo(BrowserCategory c) { return browserCategories()[size_t(c)]; }

// Exact, case-sensitive match against the raw names; anything else gives none.
std::optional<BrowserCategory> browserCategoryFromRaw(std::string_view raw) {
    for (auto& info : browserCategories())
        if (raw == info.raw) return info.category;
    return std::nullopt;
}

std::vector<BrowserCategory> offeredCategories(BrowserEngine engine) {
    if (engine == BrowserEngine::safari)
        return {BrowserCategory::history, BrowserCategory::cookies, BrowserCategory::cache};
    // Every other engine gets all five categories in table order.
    std::vector<BrowserCategory> out;
    for (auto& info : browserCategories()) out.push_back(info.category);
    return out;
}

namespace {

// Linux rows are home-based, carry one cache path, and read Firefox profiles from profiles.ini;
// the cache root defaults to ".cache".
BrowserSpec linuxRow(std::string id, std::string name, BrowserEngine engine, std::string folder, std::string cache,
                     std::vector<std::string> programDirs, std::string cacheRoot = ".cache",
                     std::vector<std::string> altPaths = {}) {
    // Positional init fills id, name, engine, appSupportPath and cachePaths; the rest keep their
    // defaults until set below.
    BrowserSpec s{std::move(id), std::move(name), engine, std::move(folder), {std::move(cache)}};
    s.base = BrowserSpec::Base::home;
    s.cacheRoot = std::move(cacheRoot);
    s.profilesFromIni = engine == BrowserEngine::firefox;
    s.programDirs = std::move(programDirs);
    s.altPaths = std::move(altPaths);
    return s;
}

} // namespace

const std::vector<BrowserSpec>& BrowserSpec::all() {
    using E = BrowserEngine;
    // The macOS rows keep the Library base and the "Caches" cache root by default.
    static const std::vector<BrowserSpec> rows = {
        {"com.google.Chrome", "Google Chrome", E::chromium, "Application Support/Google/Chrome", {"Google/Chrome"}},
        {"com.microsoft.edgemac",
         "Microsoft Edge",
         E::chromium,
         "Application Support/Microsoft Edge",
         {"Microsoft Edge"}},
        {"com.brave.Browser",
         "Brave",
         E::chromium,
         "Application Support/BraveSoftware/Brave-Browser",
         {"BraveSoftware/Brave-Browser"}},
        {"com.vivaldi.Vivaldi", "Vivaldi", E::chromium, "Application Support/Vivaldi", {"Vivaldi"}},
        {"com.operasoftware.Opera",
         "Opera",
         E::chromium,
         "Application Support/com.operasoftware.Opera",
         {"com.operasoftware.Opera"}},
        {"company.thebrowser.Browser", "Arc", E::chromium, "Application Support/Arc/User Data", {"Arc"}},
        {"org.mozilla.firefox", "Firefox", E::firefox, "Application Support/Firefox/Profiles", {"Firefox/Profiles"}},
        {"com.apple.Safari", "Safari", E::safari, "Safari", {"com.apple.Safari"}},
        // The same browsers where Linux keeps them.
        linuxRow("chromium", "Chromium", E::chromium, ".config/chromium", "chromium", {"/usr/lib/chromium"}),
        linuxRow("google-chrome", "Google Chrome", E::chromium, ".config/google-chrome", "google-chrome",
                 {"/opt/google/chrome"}),
        linuxRow("microsoft-edge", "Microsoft Edge", E::chromium, ".config/microsoft-edge", "microsoft-edge",
                 {"/opt/microsoft/msedge"}),
        linuxRow("brave-browser", "Brave", E::chromium, ".config/BraveSoftware/Brave-Browser",
                 "BraveSoftware/Brave-Browser", {"/opt/brave.com/brave"}),
        linuxRow("vivaldi", "Vivaldi", E::chromium, ".config/vivaldi", "vivaldi", {"/opt/vivaldi"}),
        linuxRow("opera", "Opera", E::chromium, ".config/opera", "opera", {"/usr/lib/x86_64-linux-gnu/opera"}),
        linuxRow("firefox", "Firefox", E::firefox, ".mozilla/firefox", "mozilla/firefox",
                 {"/usr/lib/firefox-esr", "/usr/lib/firefox", "/opt/firefox"}, ".cache", {".config/mozilla/firefox"}),
        linuxRow("flatpak:org.chromium.Chromium", "Chromium (Flatpak)", E::chromium,
                 ".var/app/org.chromium.Chromium/config/chromium", "chromium", {"/app/chromium"},
                 ".var/app/org.chromium.Chromium/cache"),
        linuxRow("flatpak:org.mozilla.firefox", "Firefox (Flatpak)", E::firefox,
                 ".var/app/org.mozilla.firefox/.mozilla/firefox", "mozilla/firefox", {"/app/lib/firefox"},
                 ".var/app/org.mozilla.firefox/cache"),
    };
    return rows;
}

// Linear search returning the first row with that id, or null.
const BrowserSpec* BrowserSpec::byId(std::string_view id) {
    for (auto& row : all())
        if (row.id == id) return &row;
    return nullptr;
}

std::string BrowserSpec::baseFolder(const std::string& library) const {
    // Home-based rows use the Library folder's parent. For example, "/h/Library" gives "/h".
    return base == Base::library ? library : places::parentPath(library);
}

std::string BrowserSpec::root(const std::string& library) const {
    const std::string base = baseFolder(library), primary = places::joinPath(base, appSupportPath);
    // Alternatives are tried only when the primary folder is missing. If none exists, the primary
    // path is still returned, and callers then find nothing under it.
    if (!altPaths.empty() && !fileops::exists(primary))
        for (auto& alt : altPaths)
            if (std::string path = places::joinPath(base, alt); fileops::exists(path)) return path;
    return primary;
}

namespace {

// The profile folders profiles.ini names, in file order; relative paths lie under `root`.
std::vector<std::string> profilesFromIni(const std::string& root) {
    // Reads line by line and flushes at each section header and at the end, so each section's Path
    // and IsRelative apply only to that section.
    std::vector<std::string> out;
    auto text = fileops::readFile(places::joinPath(root, "profiles.ini"));
    if (!text) return out;
    std::string section, path;
    bool relative = true;
    auto flush = [&] {
        if (section.starts_with("Profile") && !path.empty()) {
            std::string full = relative ? places::joinPath(root, path) : path;
            // Only paths that are existing directories are kept.
            if (fileops::isDirectory(full)) out.push_back(full);
        }
        path.clear();
        // Reset so the next section starts relative unless it says otherwise.
        relative = true;
    };
    size_t pos = 0;
    // `<=` lets a last line without a newline be read; text ending in '\n' takes one extra pass
    // with an empty line at pos == size.
    while (pos <= text->size()) {
        size_t end = text->find('\n', pos);
        if (end == std::string::npos) end = text->size();
        std::string line = text->substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        pos = end + 1;
        if (line.starts_with('[') && line.ends_with(']')) {
            flush();
            section = line.substr(1, line.size() - 2);
        } else if (line.starts_with("Path=")) {
            path = line.substr(5);
        } else if (line.starts_with("IsRelative=")) {
            // Only "0" marks an absolute path; any other value counts as relative.
            relative = line.substr(11) != "0";
        }
    }
    flush();
    return out;
}

} // namespace

std::vector<std::string> browserProfiles(const BrowserSpec& spec, const std::string& root) {
    // Safari keeps no profile folders; its files are listed from the Library folder directly.
    if (spec.engine == BrowserEngine::safari) return {};
    if (spec.profilesFromIni) return profilesFromIni(root);
    std::vector<std::string> out;
    for (auto& child : directoryChildren(root, false)) {
        if (spec.engine == BrowserEngine::firefox) {
            out.push_back(child);
            continue;
        }
        const std::string name = places::lastComponent(child);
        // Chromium keeps only "Default" and "Profile N" folders, so a sibling such as "System
        // Profile" is left out.
        if (name == "Default" || name.starts_with("Profile ")) out.push_back(child);
    }
    return out;
}

} // namespace velmora
