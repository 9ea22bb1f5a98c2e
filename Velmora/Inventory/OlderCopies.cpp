/*
 * Finds leftover support folders of older application versions inside the vendor folders of both
 * "Application Support" roots. Sibling subfolders are grouped by the name left once a trailing
 * version number is cut off. trailingNumber ranks the members of each group, and a set of
 * lower-cased identifier parts marks the members named after an installed bundle. A group with an
 * installed member reports every other member. A group without one reports only the empty folders,
 * as isEmptyFolder judges them, that a higher number supersedes.
 */
#include "Velmora/Inventory/OlderCopies.h"

#include <charconv>
#include <map>
#include <sys/stat.h>

#include <QRegularExpression>

#include "Velmora/Core/ScanModels.h"
#include "Velmora/Inventory/Listing.h"
#include "Velmora/Inventory/TextRules.h"
#include "Velmora/Trash/ProtectedLocations.h"
#include "platform/FileOps.h"
#include "platform/Places.h"

namespace velmora {

namespace {
// An optional space, underscore or hyphen, an optional "v", then digits at the end: "Tool v3" and
// "Tool_3" both give the base "Tool", and a name with no trailing digits is left out of every
// group.
const QRegularExpression& versionSuffix() {
    static const QRegularExpression re(QStringLiteral("[ _-]?v?\\d+$"), QRegularExpression::UseUnicodePropertiesOption);
    return re;
}
const QRegularExpression& trailingDigits() {
    static const QRegularExpression re(QStringLiteral("\\d+$"), QRegularExpression::UseUnicodePropertiesOption);
    return re;
}

// Direct children of the folder that fileops::isDirectory accepts, in listing order.
std::vector<std::string> subfolders(const std::string& folder) {
    std::vector<std::string> out;
    for (auto& entry : directoryChildren(folder, false))
        if (fileops::isDirectory(entry)) out.push_back(entry);
    return out;
}
} // namespace

std::optional<int64_t> trailingNumber(const std::string& name) {
    auto m = trailingDigits().match(QString::fromStdString(name));
    if (!m.hasMatch()) return std::nullopt;
    std::string digits = m.captured(0).toStdString();
    int64_t value = 0;
    // from_chars fails on a value past 64 bits and stops at digits outside ASCII that the Unicode
    // \d matched; either way the name has no number.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

bool isEmptyFolder(const std::string& path) {
    struct stat st {};
    // lstat does not follow links, so a link to a folder counts as not empty.
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    auto names = entryNames(path);
    if (!names) return false;
    for (auto& n : *names)
        if (n != ".DS_Store") return false;
    return true;
}

std::vector<std::pair<std::string, std::string>> olderApplicationCopies(const StringSet& installedBundleIDs) {
    std::vector<std::pair<std::string, std::string>> reports;
    StringSet tokens;
    // Each identifier is split at dots, so "com.acme.tool3" contributes "com", "acme" and "tool3";
    // a folder counts as installed when its whole lower-cased name equals one of these parts.
    for (auto& id : installedBundleIDs)
        for (auto& part : text::splitNonEmpty(text::lowercased(id), '.')) tokens.insert(part);
    // With no parts, not even empty superseded folders are reported.
    if (tokens.empty()) return reports;

    auto cancel = CancellationToken::current();
    // The trailing "/" restricts the prefix test in the loop to paths inside this folder.
    std::string appleFolder = places::systemPath("/Library/Apple") + "/";
    for (auto& root : {places::systemPath("/Library/Application Support"),
                       places::joinPath(places::userLibraryDirectory(), "Application Support")}) {
        for (auto& vendor : directoryChildren(root, false)) {
            if (cancel.isCancelled()) return reports;
            if (!fileops::isDirectory(vendor)) continue;
            // Groups by base name, in listing order.
            std::vector<std::string> order;
            std::map<std::string, std::vector<std::string>> groups;
            for (auto& member : subfolders(vendor)) {
                QString name = QString::fromStdString(places::lastComponent(member));
                auto m = versionSuffix().match(name);
                if (!m.hasMatch()) continue;
                std::string base = text::lowercased(text::trimBlanks(name.left(m.capturedStart()).toStdString()));
                if (base.empty()) continue;
                // A std::map iterates by sorted base, so the first-seen order is kept separately
                // to report groups in listing order.
                if (!groups.count(base)) order.push_back(base);
                groups[base].push_back(member);
            }
            for (auto& base : order) {
                auto& members = groups[base];
                // A base name held by a single folder has no other copies.
                if (members.size() < 2) continue;
                std::optional<int64_t> newest;
                std::string newestName, installedNames;
                for (auto& m : members)
                    if (auto n = trailingNumber(places::lastComponent(m)); n && (!newest || *n > *newest)) newest = n;
                for (auto& m : members) {
                    std::string name = places::lastComponent(m);
                    // When several members carry the newest number, such as "Tool 3" and "Tool_3",
                    // the first one listed names the newest.
                    if (newest && newestName.empty() && trailingNumber(name) == newest) newestName = name;
                    if (tokens.count(text::lowercased(name)))
                        installedNames += (installedNames.empty() ? "" : ", ") + name;
                }
                for (auto& m : members) {
                    std::string name = places::lastComponent(m);
                    if (text::startsWith(m, appleFolder) || isSystemProtectedResolvingLinks(m)) continue;
                    if (tokens.count(text::lowercased(name))) continue;
                    // With an installed sibling, each remaining member is reported whatever its
                    // number or contents; for "Tool 2" next to an installed "Tool3", "Tool 2" is
                    // reported with "Tool3".
                    if (!installedNames.empty()) {
                        reports.emplace_back(m, installedNames);
                        continue;
                    }
                    auto number = trailingNumber(name);
                    // Only lower-numbered and empty: with "Tool 2" empty and "Tool 5" present,
                    // "Tool 2" is reported as "empty, superseded by Tool 5".
                    if (number && newest && *number < *newest && isEmptyFolder(m))
                        reports.emplace_back(m, "empty, superseded by " + newestName);
                }
            }
        }
    }
    return reports;
}

} // namespace velmora
