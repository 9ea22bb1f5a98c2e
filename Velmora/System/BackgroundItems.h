#pragma once
#include <optional>
#include <string>
#include <vector>

namespace velmora {

// The system's background-items store (what the system lists under Login Items), read from the
// privileged helper or sfltool, parsed, and kept for a short while.
namespace BackgroundItems {

struct Record {
    std::string name;
    std::optional<std::string> developerName;
    std::string typeName;
    bool enabled = false;
    std::string identifier;
    std::optional<std::string> url;
    std::optional<std::string> executablePath;
    std::optional<std::string> bundleIdentifier;
    std::optional<std::string> parentIdentifier;

    // The path to show for the record: its own file URL, the bundle around its executable, or its
    // parent's file URL. `parent` is the record whose identifier is this one's parentIdentifier.
    std::optional<std::string> revealURL(const Record* parent) const;
    // The program the record starts, as a path (a relative url is resolved against the parent's).
    std::optional<std::string> programPath(const Record* parent) const;
    bool operator==(const Record&) const = default;
};

// How long a listing stays fresh, in seconds.
inline constexpr double kMaxAge = 120;

// The records, from the cache while it is fresh; an empty listing is never cached. Blocking.
std::vector<Record> load();
// Empties the cache, so the next load reads the store again.
void invalidate();
std::vector<Record> parse(const std::string& text);

} // namespace BackgroundItems

// The nearest ".app" folder at or above `path` (a path of at least two components).
std::optional<std::string> enclosingAppBundle(const std::string& path);
// The path of a "file://" URL, standardized; none when it is not one or does not parse.
std::optional<std::string> fileURLPath(const std::string& url);

// The applications in the login list (System Events, through osascript).
namespace LoginAppList {

struct Entry {
    std::string name; // the file name without its extension
    std::string path;
    bool operator==(const Entry&) const = default;
};

enum class Change { changed, alreadyInState, failed };

std::vector<Entry> entries();
bool contains(const std::string& path, const std::vector<Entry>& entries);
bool add(const std::string& path);
bool remove(const std::string& path);
Change set(const std::string& path, bool enabled);
Change removeIfListed(const std::string& path);

} // namespace LoginAppList

} // namespace velmora
