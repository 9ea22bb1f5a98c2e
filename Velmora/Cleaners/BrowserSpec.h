#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// How a browser keeps its profiles, and so which data files it has.
enum class BrowserEngine { chromium, firefox, safari };

// The kinds of browser data the privacy cleaner offers, in chip order.
enum class BrowserCategory { history, cookies, cache, autofill, passwords };

struct BrowserCategoryInfo {
    BrowserCategory category;
    const char* raw;
    const char* title;
    bool isSensitive;
};

// Every category, in chip order.
const std::vector<BrowserCategoryInfo>& browserCategories();
const BrowserCategoryInfo& categoryInfo(BrowserCategory c);
// Only the five lower-case raw values name a category.
std::optional<BrowserCategory> browserCategoryFromRaw(std::string_view raw);
// What a browser card offers: Safari keeps no autofill or passwords of its own.
std::vector<BrowserCategory> offeredCategories(BrowserEngine engine);

// One browser the cleaner knows. Paths are relative to `base`: the user's Library folder for the
// macOS rows, the home folder for the Linux and Flatpak rows.
struct BrowserSpec {
    enum class Base { library, home };
    std::string id;   // bundle identifier (macOS) or application id (Linux); key of selections
    std::string name; // display name; title of the browser's result group
    BrowserEngine engine;
    std::string appSupportPath;          // the folder that holds the profiles
    std::vector<std::string> cachePaths; // relative to `cacheRoot`
    Base base = Base::library;
    std::string cacheRoot = "Caches";     // relative to `base`
    bool profilesFromIni = false;         // Firefox on Linux: profiles.ini names the profiles
    std::vector<std::string> programDirs; // where the running browser's executable lies (Linux)
    std::vector<std::string> altPaths;    // other places of the profiles' folder, tried when it is missing

    // The rows in table order: the eight macOS browsers, then the Linux and Flatpak locations.
    static const std::vector<BrowserSpec>& all();
    static const BrowserSpec* byId(std::string_view id);

    // The folder `base` stands for, given the user's Library folder (home = its parent).
    std::string baseFolder(const std::string& library) const;
    // The folder of the profiles: `appSupportPath`, or the first of `altPaths` that exists.
    std::string root(const std::string& library) const;
};

// The profile folders of a browser under `root`: Chromium keeps "Default" and "Profile N",
// Firefox every visible entry (or, on Linux, those profiles.ini names).
std::vector<std::string> browserProfiles(const BrowserSpec& spec, const std::string& root);

} // namespace velmora
