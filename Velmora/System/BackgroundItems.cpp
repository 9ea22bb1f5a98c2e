/*
 * Turns the system's background-items dump into Records and caches them, and edits the login list
 * through AppleScript. load() reads the privileged helper's text first and falls back to sfltool.
 * It parses the text and caches a non-empty result for kMaxAge seconds under one mutex;
 * invalidate() drops the cache. The login-list functions read the list, act, then read it again to
 * confirm the change.
 */
#include "Velmora/System/BackgroundItems.h"

#include <mutex>
#include <set>
#include <sstream>

#include <QUrl>

#include "Velmora/Core/ProtectedFS.h"
#include "Velmora/Inventory/Shell.h"
#include "Velmora/System/StartupSwitches.h"
#include "platform/Clock.h"
#include "platform/Places.h"

namespace velmora {

namespace {

std::string trimmed(std::string_view s) {
    // Only blanks and tabs are trimmed, so an all-blank line gives an empty string.
    size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
    return b == std::string_view::npos ? std::string() : std::string(s.substr(b, e - b + 1));
}

std::optional<std::string> unlessNull(const std::string& value) {
    if (value == "(null)") return std::nullopt;
    return value;
}

struct Cache {
    std::mutex lock;
    std::vector<BackgroundItems::Record> cached;
    std::optional<Date> readAt;
    bool fresh() const {
        // An empty listing never counts as fresh. The age must also be non-negative, so a clock
        // set back forces a re-read.
        if (!readAt || cached.empty()) return false;
        double age = Clock::shared().now().sinceReference - readAt->sinceReference;
        return age >= 0 && age < BackgroundItems::kMaxAge;
    }
};

Cache& cache() {
    static Cache shared;
    return shared;
}

std::string escaped(const std::string& path) { return escapeForScript(path); }

} // namespace

std::optional<std::string> fileURLPath(const std::string& url) {
    // The prefix check keeps other URL schemes out, and the parsed path must be absolute.
    if (!url.starts_with("file://")) return std::nullopt;
    QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    if (!parsed.isValid() || !parsed.isLocalFile()) return std::nullopt;
    std::string path = parsed.toLocalFile().toStdString();
    if (path.empty() || path.front() != '/') return std::nullopt;
    return places::standardizePath(path);
}

std::optional<std::string> enclosingAppBundle(const std::string& path) {
    std::string p = places::standardizePath(path);
    // At least two components: "/a/b" and deeper.
    while (p.size() > 1 && p.find('/', 1) != std::string::npos) {
        std::string last = places::lastComponent(p);
        // The size test rejects a bare ".app" name. For example,
        // /Applications/Foo.app/Contents/MacOS/Foo steps up three times and returns
        // /Applications/Foo.app.
        if (last.size() > 4 && last.ends_with(".app")) return p;
        p = places::parentPath(p);
    }
    return std::nullopt;
}

namespace BackgroundItems {

std::optional<std::string> Record::revealURL(const Record* parent) const {
    // The order is: the record's own file URL, then the bundle around an absolute executable, then
    // the parent's file URL. A URL that is not a file URL is skipped at each step.
    if (url)
        if (auto path = fileURLPath(*url)) return path;
    if (executablePath && executablePath->starts_with("/"))
        if (auto bundle = enclosingAppBundle(*executablePath)) return bundle;
    if (parent && parent->url)
        if (auto path = fileURLPath(*parent->url)) return path;
    return std::nullopt;
}

std::optional<std::string> Record::programPath(const Record* parent) const {
    if (executablePath && executablePath->starts_with("/")) return executablePath;
    if (!url) return executablePath;
    if (url->starts_with("file://")) return fileURLPath(*url);
    // A url that is not a file URL, with no file-URL parent to resolve it against, is returned as
    // written.
    if (!parent || !parent->url || !parent->url->starts_with("file://")) return url;
    auto base = fileURLPath(*parent->url);
    if (!base) return url;
    return places::standardizePath(*base + "/" + *url);
}

std::vector<Record> parse(const std::string& text) {
    std::vector<Record> records;
    std::set<std::string> seen;
    std::optional<Record> current;
    auto finish = [&] {
        // A record with no identifier, or one repeating an identifier already kept, is dropped, so
        // the first record with a given identifier wins.
        if (current && !current->identifier.empty() && seen.insert(current->identifier).second)
            records.push_back(std::move(*current));
        current.reset();
    };
    std::istringstream in(text);
    for (std::string raw; std::getline(in, raw);) {
        std::string line = trimmed(raw);
        // A header is a trimmed line that starts with # and ends with a colon, such as #3:. It
        // closes the previous record, and any lines before the first header are ignored.
        if (line.size() >= 2 && line.front() == '#' && line.back() == ':') {
            finish();
            current = Record{};
            continue;
        }
        if (!current) continue;
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        // The key is everything before the first colon, so a value may itself contain colons, as
        // URLs do.
        std::string key = line.substr(0, colon), value = trimmed(line.substr(colon + 1));
        Record& r = *current;
        // Unknown keys are ignored. Type keeps only the text before " (", and Disposition counts
        // as enabled when it starts with [enabled.
        if (key == "Name")
            r.name = value;
        else if (key == "Developer Name")
            r.developerName = unlessNull(value);
        else if (key == "Type")
            r.typeName = value.substr(0, value.find(" ("));
        else if (key == "Disposition")
            r.enabled = value.starts_with("[enabled");
        else if (key == "Identifier")
            r.identifier = value;
        else if (key == "URL")
            r.url = unlessNull(value);
        else if (key == "Executable Path")
            r.executablePath = value;
        else if (key == "Bundle Identifier")
            r.bundleIdentifier = value;
        else if (key == "Parent Identifier")
            r.parentIdentifier = value;
    }
    // The last record has no header after it, so it is finished here.
    finish();
    return records;
}

std::vector<Record> load() {
    Cache& c = cache();
    // The lock is held across the whole read, so concurrent callers wait and then get the freshly
    // cached listing.
    std::lock_guard guard(c.lock);
    if (c.fresh()) return c.cached;
    std::optional<std::string> text = ProtectedFS::backgroundItemsText();
    // An unreadable or empty helper dump falls back to running sfltool dumpbtm.
    if (!text || text->empty()) text = Shell::runTool("sfltool", {"dumpbtm"}, 60).output;
    auto records = parse(*text);
    // An empty parse leaves the cache untouched and returns nothing.
    if (records.empty()) return {};
    c.cached = records;
    c.readAt = Clock::shared().now();
    return records;
}

void invalidate() {
    Cache& c = cache();
    std::lock_guard guard(c.lock);
    c.cached.clear();
    c.readAt.reset();
}

} // namespace BackgroundItems

namespace LoginAppList {

std::vector<Entry> entries() {
    std::vector<Entry> out;
    auto r = Shell::runTool("osascript", {"-e", loginListReadScript()}, 20);
    if (r.status != 0) return out;
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);) {
        std::string path = trimmed(line);
        if (path.empty()) continue;
        std::string name = places::lastComponent(path);
        // The dot > 0 test keeps a name that starts with a dot whole, while Foo.app becomes Foo.
        if (auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) name.resize(dot);
        out.push_back({name, path});
    }
    return out;
}

bool contains(const std::string& path, const std::vector<Entry>& entries) {
    // Both sides are standardized, so differently spelled paths to the same item still match.
    std::string wanted = places::standardizePath(path);
    for (auto& e : entries)
        if (places::standardizePath(e.path) == wanted) return true;
    return false;
}

bool add(const std::string& path) {
    // The path is escaped before it goes inside the AppleScript string literal.
    std::string script = "tell application \"System Events\" to make new login item at end with properties {path:\"" +
                         escaped(path) + "\", hidden:false}";
    return Shell::runTool("osascript", {"-e", script}, 20).status == 0;
}

bool remove(const std::string& path) {
    // This deletes every login item whose path equals the given path exactly. Unlike contains,
    // nothing is standardized here.
    std::string script = "tell application \"System Events\"\n"
                         "    repeat with item_ in (a reference to login items)\n"
                         "        if (path of item_) is \"" +
                         escaped(path) +
                         "\" then delete item_\n"
                         "    end repeat\n"
                         "end tell";
    return Shell::runTool("osascript", {"-e", script}, 20).status == 0;
}

Change set(const std::string& path, bool enabled) {
    // The list is read before and after the change, so a script that exits 0 without changing the
    // list still reports failed.
    if (contains(path, entries()) == enabled) return Change::alreadyInState;
    if (!(enabled ? add(path) : remove(path))) return Change::failed;
    return contains(path, entries()) == enabled ? Change::changed : Change::failed;
}

Change removeIfListed(const std::string& path) {
    if (!contains(path, entries())) return Change::alreadyInState;
    if (!remove(path)) return Change::failed;
    return contains(path, entries()) ? Change::failed : Change::changed;
}

} // namespace LoginAppList

} // namespace velmora
