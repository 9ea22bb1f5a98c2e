/*
 * Gives startup kinds their shown names and runs the per-item checks the startup list relies on:
 * which paths an item touches, whether any of them sits in a system-guarded location, whether its
 * program is missing or in a Trash, and the listing order. relatedPaths feeds both the protection
 * check here and the per-application matching in the scanner, and the health worked out at scan
 * time drives the sort.
 */
#include "Velmora/System/StartupItem.h"

#include <algorithm>
#include <array>
#include <regex>

#include "Velmora/Trash/ProtectedLocations.h"
#include "platform/FileOps.h"
#include "platform/Places.h"

namespace velmora {

namespace {
// Each kind appears once, so rawValue and startupKindFromRaw undo each other; a kind left out of
// the table would get an empty raw value.
constexpr std::array<std::pair<StartupKind, std::string_view>, 4> kKinds = {{
    {StartupKind::app, "Opens at login"},
    {StartupKind::loginItem, "Helper app"},
    {StartupKind::agent, "Background agent"},
    {StartupKind::daemon, "System daemon"},
}};

std::string lowered(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}
} // namespace

std::string_view rawValue(StartupKind kind) {
    for (auto& [k, raw] : kKinds)
        if (k == kind) return raw;
    return {};
}

std::optional<StartupKind> startupKindFromRaw(std::string_view raw) {
    for (auto& [k, r] : kKinds)
        if (r == raw) return k;
    return std::nullopt;
}

std::vector<std::optional<std::string>> StartupItem::relatedPaths() const {
    std::vector<std::optional<std::string>> out{detail, revealURL, removal.path};
    if (control.kind == StartupControl::Kind::loginApp) out.push_back(control.value);
    return out;
}

const std::vector<std::string>& ownStartupLabels() {
    static const std::vector<std::string> labels = {"us.orlent.Velmora.helper", "us.orlent.Velmora.mount-agent"};
    return labels;
}

bool isOwnStartupLabel(std::string_view label) {
    const auto& own = ownStartupLabels();
    return std::find(own.begin(), own.end(), label) != own.end();
}

bool startupPathsAreProtected(const std::vector<std::optional<std::string>>& paths) {
    for (const auto& p : paths) {
        // Missing, empty and relative paths are skipped, so an item with only such paths is never
        // protected.
        if (!p || p->empty() || p->front() != '/') continue;
        if (isSystemProtectedResolvingLinks(*p)) return true;
    }
    return false;
}

std::optional<std::string> sipRefusalMessage(const StartupItem& item) {
    // Autostart entries and user units are switched in the user's own folders, whatever they start.
    if (item.control.kind == StartupControl::Kind::autostart || item.control.kind == StartupControl::Kind::systemdUser)
        return std::nullopt;
    if (!startupPathsAreProtected(item.relatedPaths())) return std::nullopt;
    return item.name + " is part of macOS and protected by System Integrity Protection. Velmora doesn’t change those.";
}

bool pathIsInTrash(std::string_view path) {
    // Matches whole path components only: "/home/u/.Trash-1000/a" matches, "/home/u/.Trashy/a"
    // does not.
    static const std::regex trash(R"((^|/)(\.Trash(es)?|\.Trash-[0-9]+|\.local/share/Trash)(/|$))");
    std::string standardized = places::standardizePath(path);
    return std::regex_search(standardized, trash);
}

StartupHealth startupHealthForProgram(const std::optional<std::string>& program) {
    if (!program || *program == "(no program)") return StartupHealth::ok;
    std::string p = places::expandHome(*program);
    // A bare command such as "firefox" can't be checked on disk, so, like the "(no program)"
    // marker, it counts as ok.
    if (p.empty() || p.front() != '/') return StartupHealth::ok;
    if (pathIsInTrash(p)) return StartupHealth::appInTrash;
    if (!fileops::existsNoFollow(p)) return StartupHealth::programMissing;
    return StartupHealth::ok;
}

bool startupItemOrder(const StartupItem& a, const StartupItem& b) {
    bool aBad = a.health != StartupHealth::ok, bBad = b.health != StartupHealth::ok;
    // If exactly one item is bad it sorts first; otherwise the names decide, case-insensitively.
    if (aBad != bBad) return aBad;
    return lowered(a.name) < lowered(b.name);
}

} // namespace velmora
