/*
 * Finds the picture file for an application, given a bundle path, a program inside a bundle, a
 * desktop entry, a program path or a bare icon name. appIconFile picks the case from the shape of
 * the path: bundles go to bundleIcon, which reads Info.plist, and every other case ends as an icon
 * name passed to themedIcon. themedIcon strips a picture extension and then checks a process-wide
 * cache, guarded by a mutex and keyed by the current search roots plus the name. Only on a cache
 * miss does it walk the themes through lookUpThemedIcon and inTheme.
 */
#include "Velmora/Inventory/AppIcon.h"

#include <cstdlib>
#include <mutex>
#include <sstream>
#include <vector>

#include "Velmora/Core/ScanModels.h"
#include "Velmora/Inventory/PropertyList.h"
#include "Velmora/Inventory/TextRules.h"
#include "platform/FileOps.h"
#include "platform/Places.h"

namespace velmora {

// emplace never overwrites, so when a key repeats inside the group, its first value is the one
// kept. Localised keys such as "Icon[de]" stay separate keys because the brackets are part of the
// key.
std::map<std::string, std::string> desktopEntryKeys(const std::string& text) {
    std::map<std::string, std::string> keys;
    bool inEntry = false;
    std::istringstream in(text);
    for (std::string raw; std::getline(in, raw);) {
        // Drops the carriage return of CRLF files so it doesn't end up in the value.
        if (!raw.empty() && raw.back() == '\r') raw.pop_back();
        std::string line = text::trimBlanks(raw);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            // Any later group header switches collection off again, so only lines under "[Desktop
            // Entry]" are kept.
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        if (!inEntry) continue;
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        // Splits at the first '=', so a value may itself contain '='.
        keys.emplace(text::trimBlanks(line.substr(0, eq)), text::trimBlanks(line.substr(eq + 1)));
    }
    return keys;
}

namespace {

bool endsWith(const std::string& s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// CFBundleIconFile is tried first, and a name whose file is missing falls through to
// CFBundleIconName. Names containing '/' are skipped, so the file always sits directly in
// Resources. "AppIcon" becomes Resources/AppIcon.icns, while "AppIcon.png" is used as written.
std::optional<std::string> bundleIcon(const std::string& bundle) {
    auto info = plist::readFile(bundle + "/Contents/Info.plist");
    if (!info) return std::nullopt;
    for (const char* key : {"CFBundleIconFile", "CFBundleIconName"}) {
        auto name = info->stringAt(key);
        if (!name || name->empty() || name->find('/') != std::string::npos) continue;
        std::string file = bundle + "/Contents/Resources/" + *name;
        if (places::lastComponent(*name).find('.') == std::string::npos) file += ".icns";
        if (fileops::exists(file)) return file;
    }
    return std::nullopt;
}

// Every folder an icon theme may live in, in lookup order.
std::vector<std::string> iconRoots() {
    // The user's data home comes first, so a theme there wins over a system one with the same
    // icon.
    std::vector<std::string> roots = {places::joinPath(places::dataHome(), "icons")};
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    // An unset or empty variable falls back to the two default folders. Empty entries, as between
    // "::", are skipped.
    std::string list = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
    std::istringstream in(list);
    for (std::string dir; std::getline(in, dir, ':');)
        if (!dir.empty()) roots.push_back(places::joinPath(dir, "icons"));
    return roots;
}

std::optional<std::string> inTheme(const std::string& theme, const std::string& name) {
    static const char* sizes[] = {"scalable", "512x512", "256x256", "192x192", "128x128", "96x96",
                                  "64x64",    "48x48",   "32x32",   "24x24",   "22x22",   "16x16"};
    // Tries "scalable" first, then sizes from largest to smallest, with .svg before .png in each.
    // For "gimp" the first candidates are theme/scalable/apps/gimp.svg and
    // theme/scalable/apps/gimp.png.
    for (const char* size : sizes)
        for (const char* ext : {".svg", ".png"}) {
            std::string file = theme + "/" + size + "/apps/" + name + ext;
            if (fileops::exists(file)) return file;
        }
    return std::nullopt;
}

std::optional<std::string> lookUpThemedIcon(const std::vector<std::string>& roots, const std::string& name) {
    // hicolor is searched in every root before any other theme is tried.
    for (auto& root : roots)
        if (auto file = inTheme(root + "/hicolor", name)) return file;
    for (auto& root : roots)
        for (auto& theme : directoryChildren(root, false))
            if (places::lastComponent(theme) != "hicolor" && fileops::isDirectory(theme))
                if (auto file = inTheme(theme, name)) return file;
    for (const char* ext : {".png", ".svg", ".xpm"}) {
        std::string file = "/usr/share/pixmaps/" + name + ext;
        if (fileops::exists(file)) return file;
    }
    return std::nullopt;
}

// Icon names looked up before in the same folders; the themes do not change while the app runs.
std::optional<std::string> themedIcon(std::string name) {
    // Removes a trailing .png, .svg or .xpm, so "firefox.png" is looked up as "firefox".
    for (std::string_view ext : {".png", ".svg", ".xpm"})
        if (endsWith(name, ext)) name.resize(name.size() - ext.size());
    // A name that is empty after stripping, or that holds a path separator, is not a theme icon
    // name.
    if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
    static std::mutex mutex;
    // The roots are part of the key, so a changed XDG_DATA_DIRS gets a fresh lookup. Failed
    // lookups are cached too, so an icon installed after a miss is not found while the process
    // runs.
    static std::map<std::vector<std::string>, std::optional<std::string>> known;
    auto roots = iconRoots();
    std::vector<std::string> key = roots;
    key.push_back(name);
    // The lock is held through the filesystem walk, so concurrent misses run one after another.
    std::lock_guard lock(mutex);
    auto it = known.find(key);
    if (it == known.end()) it = known.emplace(std::move(key), lookUpThemedIcon(roots, name)).first;
    return it->second;
}

} // namespace

std::optional<std::string> appIconFile(const std::string& subject) {
    if (subject.empty()) return std::nullopt;
    std::string path = subject;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // "/Applications/X.app/Contents/MacOS/x" has the marker at the position just after "X"; adding
    // 4 keeps ".app", giving "/Applications/X.app".
    if (auto inBundle = path.find(".app/Contents/"); inBundle != std::string::npos)
        return bundleIcon(path.substr(0, inBundle + 4));
    if (endsWith(path, ".app")) return bundleIcon(path);
    if (endsWith(path, ".desktop")) {
        // An unreadable file counts as empty text, which yields no Icon key and so no result.
        auto keys = desktopEntryKeys(fileops::readFile(path).value_or(""));
        auto icon = keys.find("Icon");
        if (icon == keys.end() || icon->second.empty()) return std::nullopt;
        // An absolute Icon path is returned only if the file exists; there is no fallback to the
        // themes.
        if (icon->second.front() == '/')
            return fileops::exists(icon->second) ? std::optional(icon->second) : std::nullopt;
        return themedIcon(icon->second);
    }
    // "/usr/bin/gimp" is looked up as "gimp". A relative path is passed whole, and themedIcon
    // rejects it if it contains a '/'.
    return themedIcon(path.front() == '/' ? places::lastComponent(path) : path);
}

} // namespace velmora
