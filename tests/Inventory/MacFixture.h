#pragma once
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "Velmora/Core/ScanModels.h"
#include "Velmora/Inventory/PropertyList.h"
#include "platform/FileOps.h"
#include "platform/Json.h"
#include "platform/Places.h"
#include "platform/ToolTable.h"
#include "tests/support/TestSupport.h"

namespace velmora::test {

// How a fixture program is signed.
struct Signing {
    std::optional<std::string> identifier;
    std::optional<std::string> teamIdentifier;
    std::optional<plist::Value> entitlements;
    // Common names of the signing certificate and of extra certificates placed before it in the
    // CMS; no common name: ad-hoc (an empty CMS blob).
    std::optional<std::string> commonName;
    std::vector<std::string> extraCertificates;
    bool universal = false; // wrap the image in a fat header
};

// The bytes of a small Mach-O program, signed as described (unsigned without `signing`).
std::string machOProgram(const std::optional<Signing>& signing);
// Writes such a program as an executable file.
void writeProgram(const std::string& path, const std::optional<Signing>& signing);

// Scan items as (path below `base`, risk, detail), in their order.
using ItemRow = std::tuple<std::string, RiskLevel, std::string>;
std::vector<ItemRow> rowsBelow(const std::string& base, const std::vector<ScanItem>& items);

struct AppTraits {
    std::optional<std::string> bundleID;
    std::optional<std::string> bundleName;  // CFBundleName
    std::optional<std::string> displayName; // CFBundleDisplayName
    std::optional<Signing> signing;
    bool appStoreReceipt = false;
    plist::Format infoFormat = plist::Format::xml;
};

// A macOS-like system root and home under a temporary folder, installed as the places the app
// reads while alive. The tool table's macOS programs are made absent.
class MacFixture {
public:
    MacFixture();
    ~MacFixture();
    MacFixture(const MacFixture&) = delete;
    MacFixture& operator=(const MacFixture&) = delete;

    const std::string& root() const { return root_; }
    const std::string& home() const { return home_; }
    std::string library() const { return home_ + "/Library"; }
    std::string sys(std::string_view absolute) const { return root_ + std::string(absolute); }
    std::string lib(std::string_view relative) const { return library() + "/" + std::string(relative); }
    std::string scratch(std::string_view relative) const { return tmp_.path() + "/scratch/" + std::string(relative); }

    // Creates an application bundle at `path` and answers the path.
    std::string makeApp(const std::string& path, const AppTraits& traits);
    // Writes an executable shell script and installs it in the tool table under `tool`.
    std::string fakeTool(const std::string& tool, const std::string& script);
    void writePlist(const std::string& path, const plist::Value& value, plist::Format format = plist::Format::xml);

private:
    TempDir tmp_;
    std::string root_, home_;
};

} // namespace velmora::test
