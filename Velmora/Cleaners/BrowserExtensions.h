#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

// One extension installed on disk for a Chromium-family browser or Firefox.
struct BrowserExtension {
    std::string id; // its folder (Chromium) or its entry in the profile's "extensions" folder (Firefox)
    std::string name;
    std::string version; // "—" for Firefox add-ons
    std::string browserName;
    std::string browserBundleID;
    int64_t size = 0;
    bool operator==(const BrowserExtension&) const = default;
};

// Every extension of every profile of the known browsers, by browser name then name ignoring case.
// Only reads; what can't be read gives no record. A cancelled scan returns what it has, unsorted.
std::vector<BrowserExtension> scanBrowserExtensions(const std::string& library);

// The message a "__MSG_key__" name stands for, from the version folder's locale catalogues
// (en, en_US, en_GB, then every locale).
std::optional<std::string> resolveLocalizedName(const std::string& versionFolder, const std::string& rawName);

} // namespace velmora
