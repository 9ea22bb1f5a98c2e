/*
 * Lists installed browser extensions by reading other programs' files. For Chromium rows, each
 * folder under a profile's Extensions is read through the manifest in its top-sorted version
 * subfolder, and "__MSG_" names are resolved through locale catalogues. For Firefox rows, display
 * names come from the profile's extensions.json, keyed by add-on id and matched to entries of its
 * extensions folder. scanBrowserExtensions runs every Chromium row and then every Firefox row,
 * checking the current cancellation token per folder, and finally sorts.
 */
#include "Velmora/Cleaners/BrowserExtensions.h"

#include <algorithm>
#include <map>

#include "Velmora/Cleaners/BrowserSpec.h"
#include "Velmora/Core/ScanModels.h"
#include "Velmora/Inventory/TextRules.h"
#include "platform/Cancellation.h"
#include "platform/FileOps.h"
#include "platform/Json.h"
#include "platform/Places.h"

namespace velmora {

namespace {

// A JSON object read from another program's file, or none.
std::optional<json::Json> readObject(const std::string& path) {
    // Gives none for an unreadable file, a parse exception or a top level that is not an object,
    // so callers never see a throw.
    auto text = fileops::readFile(path);
    if (!text) return std::nullopt;
    std::string_view view = *text;
    // Strips this three-byte prefix so the parser starts at the object itself.
    if (view.starts_with("\xEF\xBB\xBF")) view.remove_prefix(3);
    try {
        auto value = json::parse(view);
        if (value.is_object()) return value;
    } catch (const std::exception&) {}
    return std::nullopt;
}

std::optional<std::string> stringMember(const json::Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

void eraseAll(std::string& s, std::string_view what) {
    // Searches again from the start after each erase. For example, "a____b" with "__" becomes
    // "a__b" and then "ab".
    for (size_t at; (at = s.find(what)) != std::string::npos;) s.erase(at, what.size());
}

bool cancelled() { return CancellationToken::current().isCancelled(); }

void scanChromium(const BrowserSpec& spec, const std::string& library, std::vector<BrowserExtension>& out) {
    for (auto& profile : browserProfiles(spec, spec.root(library))) {
        for (auto& folder : directoryChildren(places::joinPath(profile, "Extensions"), false)) {
            if (cancelled()) return;
            auto versions = directoryChildren(folder, false);
            if (versions.empty()) continue;
            // Version folder names are compared as plain strings, descending, and the first after
            // sorting is the one whose manifest is read.
            std::sort(versions.begin(), versions.end(),
                      [](auto& a, auto& b) { return places::lastComponent(a) > places::lastComponent(b); });
            const std::string& version = versions.front();
            auto manifest = readObject(places::joinPath(version, "manifest.json"));
            if (!manifest) continue;
            const std::string extensionId = places::lastComponent(folder);
            // Name fallback: the manifest name, else the extension folder's id; a placeholder that
            // can't be resolved also falls back to the id.
            std::string name = stringMember(*manifest, "name").value_or(extensionId);
            if (name.starts_with("__MSG_")) name = resolveLocalizedName(version, name).value_or(extensionId);
            // The version falls back to the version folder's name; the size covers the whole
            // extension folder, all versions included.
            out.push_back({folder, name, stringMember(*manifest, "version").value_or(places::lastComponent(version)),
                           spec.name, spec.id, allocatedSize(folder)});
        }
    }
}

void scanFirefox(const BrowserSpec& spec, const std::string& library, std::vector<BrowserExtension>& out) {
    for (auto& profile : browserProfiles(spec, spec.root(library))) {
        // Built per profile, so an id's name in one profile never labels another profile's entry.
        std::map<std::string, std::string> names;
        if (auto db = readObject(places::joinPath(profile, "extensions.json"))) {
            auto addons = db->find("addons");
            if (addons != db->end() && addons->is_array())
                for (auto& addon : *addons) {
                    if (!addon.is_object()) continue;
                    auto id = stringMember(addon, "id");
                    if (!id) continue;
                    std::string name = *id;
                    auto locale = addon.find("defaultLocale");
                    if (locale != addon.end() && locale->is_object())
                        name = stringMember(*locale, "name").value_or(*id);
                    names[*id] = name;
                }
        }
        for (auto& entry : directoryChildren(places::joinPath(profile, "extensions"), false)) {
            if (cancelled()) return;
            std::string key = places::lastComponent(entry);
            if (auto dot = key.rfind('.'); dot != std::string::npos && dot > 0) key.erase(dot);
            auto named = names.find(key);
            // An entry missing from extensions.json is shown under its key.
            out.push_back({entry, named != names.end() ? named->second : key, "\u2014", spec.name, spec.id,
                           allocatedSize(entry)});
        }
    }
}

} // namespace

// "__MSG_appName__" loses "__MSG_" to give "appName__", then "__" to give "appName", and is
// matched as "appname" against catalogue keys, ignoring case. Catalogues are tried English first,
// then every locale folder, which may read an English one again. The first key whose object has a
// string "message" wins.
std::optional<std::string> resolveLocalizedName(const std::string& versionFolder, const std::string& rawName) {
    std::string key = rawName;
    eraseAll(key, "__MSG_");
    eraseAll(key, "__");
    const std::string wanted = text::lowercased(key);
    const std::string locales = places::joinPath(versionFolder, "_locales");
    std::vector<std::string> candidates = {places::joinPath(locales, "en"), places::joinPath(locales, "en_US"),
                                           places::joinPath(locales, "en_GB")};
    for (auto& child : directoryChildren(locales, false)) candidates.push_back(child);
    for (auto& candidate : candidates) {
        auto catalogue = readObject(places::joinPath(candidate, "messages.json"));
        if (!catalogue) continue;
        for (auto& [member, value] : catalogue->items()) {
            if (text::lowercased(member) != wanted || !value.is_object()) continue;
            if (auto message = stringMember(value, "message")) return message;
        }
    }
    return std::nullopt;
}

std::vector<BrowserExtension> scanBrowserExtensions(const std::string& library) {
    std::vector<BrowserExtension> out;
    for (auto& spec : BrowserSpec::all()) {
        if (spec.engine == BrowserEngine::chromium) scanChromium(spec, library, out);
        // Checked after each row so a cancel during one browser stops the rest.
        if (cancelled()) return out;
    }
    for (auto& spec : BrowserSpec::all()) {
        if (spec.engine == BrowserEngine::firefox) scanFirefox(spec, library, out);
        if (cancelled()) return out;
    }
    std::stable_sort(out.begin(), out.end(), [](auto& a, auto& b) {
        // Ties on browser name and case-folded name keep scan order because the sort is stable.
        if (a.browserName != b.browserName) return a.browserName < b.browserName;
        return text::lowercased(a.name) < text::lowercased(b.name);
    });
    return out;
}

} // namespace velmora
