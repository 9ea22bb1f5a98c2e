/*
 * Finds folders directly inside the system Library folders that belong to removed software or to a
 * maker no installed application accounts for, and infers who made a folder. Owner inference reads
 * the signing names of a sample of bundles or executable programs inside the folder, and only when
 * none name a maker falls back to the package ID pkgutil reports. Apple folders are filtered out
 * by name, by location, by protection and, last, by the package database. Each pkgutil call is a
 * separate blocking process with its own time-out.
 */
#include "Velmora/Inventory/SystemRemnants.h"

#include <set>
#include <unistd.h>

#include "Velmora/Core/ScanModels.h"
#include "Velmora/Inventory/CodeSigning.h"
#include "Velmora/Inventory/Identifiers.h"
#include "Velmora/Inventory/Shell.h"
#include "Velmora/Inventory/TextRules.h"
#include "Velmora/Trash/ProtectedLocations.h"
#include "platform/FileOps.h"
#include "platform/Places.h"

namespace velmora {

namespace {

// Passed as the time-out of each pkgutil run.
constexpr double kPkgutilTimeout = 15;

// The "pkgid:" lines pkgutil prints for a path.
std::vector<std::string> packageIDLines(const std::string& path) {
    std::vector<std::string> out;
    // The exit status is ignored; only lines of the output that start with "pkgid:" count, so no
    // output means no lines.
    auto r = Shell::runTool("pkgutil", {"--file-info", path}, kPkgutilTimeout);
    for (auto& line : text::splitNonEmpty(r.output, '\n'))
        if (text::startsWith(line, "pkgid:")) out.push_back(line);
    return out;
}

} // namespace

// Looks two levels down, breadth first: the folder's children, then the grandchildren under
// ordinary subfolders. Bundles are collected but not entered, and folders named like plug-in
// folders are not entered either. Bundles win over programs whenever at least one was found.
std::vector<std::string> ownerSampleFiles(const std::string& folder) {
    static const std::set<std::string> kBundleExtensions{"app",       "bundle",      "framework", "plugin",
                                                         "component", "qlgenerator", "prefPane",  "saver"};
    static const StringSet kPluginFolders{"plug-ins",         "plugins",    "plug ins",   "photoshopplugins",
                                          "lightroomplugins", "components", "extensions", "add-ons",
                                          "addons",           "modules"};
    std::vector<std::string> bundles, programs, level{folder}, next;
    for (int depth = 0; depth < 2; ++depth) {
        for (auto& dir : level)
            for (auto& entry : directoryChildren(dir, false)) {
                // Checked before each entry, so collection stops at exactly 8 bundles.
                if (bundles.size() >= 8) return bundles;
                std::string name = places::lastComponent(entry);
                // The extension test is case-sensitive, which is why "prefPane" is written in
                // mixed case.
                if (kBundleExtensions.count(text::pathExtension(name))) {
                    bundles.push_back(entry);
                    continue;
                }
                // Entries that fail the existence check are skipped before any type test.
                if (!fileops::exists(entry)) continue;
                if (!fileops::isDirectory(entry)) {
                    // Only non-directories that access reports executable count as programs; these
                    // are kept only if no bundle turns up.
                    if (access(entry.c_str(), X_OK) == 0) programs.push_back(entry);
                } else if (!kPluginFolders.count(text::lowercased(name))) {
                    next.push_back(entry);
                }
            }
        level = std::move(next);
        next.clear();
    }
    if (!bundles.empty()) return bundles;
    if (programs.size() > 4) programs.resize(4);
    return programs;
}

// Two signed files naming different makers make the owner unknown, without asking pkgutil. With
// none, the first pkgid line decides: "pkgid: com.vendor.tool" trims to "com.vendor.tool", splits
// into com, vendor, tool, and answers "vendor".
std::optional<std::string> inferFolderOwner(const std::string& folder) {
    std::set<std::string> names;
    for (auto& file : ownerSampleFiles(folder))
        if (auto cn = signingCommonName(file))
            if (auto vendor = vendorFromCommonName(*cn)) names.insert(*vendor);
    if (names.size() == 1) return *names.begin();
    if (names.size() > 1) return std::nullopt;
    auto lines = packageIDLines(folder);
    if (lines.empty()) return std::nullopt;
    // 6 is the length of "pkgid:".
    auto parts = text::splitNonEmpty(text::trimBlanks(lines.front().substr(6)), '.');
    if (parts.size() < 2) return std::nullopt;
    return parts[1];
}

// A match anywhere in any pkgid line counts.
bool isApplePackagedPath(const std::string& path) {
    for (auto& line : packageIDLines(path))
        if (text::contains(line, "com.apple.")) return true;
    return false;
}

std::vector<std::pair<std::string, std::string>> systemWideRemnants(const StringSet& knownVendorKeys,
                                                                    const RemovedSoftware& removed) {
    std::vector<std::pair<std::string, std::string>> reports;
    auto cancel = CancellationToken::current();
    std::string appleFolder = places::systemPath("/Library/Apple") + "/";
    // Cancellation is checked before each entry and returns the reports found so far.
    for (auto& library : systemLibraryFolders()) {
        for (auto& entry : directoryChildren(library, false)) {
            if (cancel.isCancelled()) return reports;
            if (!fileops::isDirectory(entry)) continue;
            std::string name = places::lastComponent(entry);
            // Folders whose name parses as a bundle identifier are not treated as remnants here.
            if (bundleIDFromFileName(name)) continue;
            std::string lower = text::lowercased(name);
            if (lower == "com.apple" || text::startsWith(lower, "com.apple.") || text::contains(lower, ".com.apple."))
                continue;
            if (text::startsWith(entry, appleFolder) || isSystemProtectedResolvingLinks(entry)) continue;
            // A match with removed software is reported without checking known vendors, and
            // inference is skipped either way.
            if (auto owner = removed.ownerMatching(name)) {
                if (!isApplePackagedPath(entry)) reports.emplace_back(entry, *owner);
                continue;
            }
            auto owner = inferFolderOwner(entry);
            // The pkgutil check comes last, so the external process runs only for folders that
            // would otherwise be reported.
            if (!owner || matchesKnownName(vendorKey(*owner), knownVendorKeys) || isApplePackagedPath(entry)) continue;
            reports.emplace_back(entry, *owner);
        }
    }
    return reports;
}

} // namespace velmora
