/*
 * Maps each Destination to its raw value, sidebar title and symbol name through one table indexed
 * by the enum's integer value. It also resolves a raw value back to a Destination by linear
 * search.
 */
#include "Velmora/Shell/Destination.h"

namespace velmora {

namespace {
struct Row {
    std::string_view raw, title, image;
};
// Rows must follow the enum's declaration order, because every lookup indexes by int(d); the check
// below compares counts only, not order.
constexpr Row rows[] = {
    {"dashboard", "Dashboard", "gauge.with.dots.needle.50percent"},
    {"diskUsage", "Disk Usage", "chart.pie"},
    {"memoryUsage", "Memory Usage", "memorychip"},
    {"uninstaller", "Uninstaller", "trash"},
    {"duplicates", "Duplicates", "doc.on.doc"},
    {"leftovers", "Leftovers", "archivebox"},
    {"browsers", "Browsers", "safari"},
    {"chats", "Chat Apps", "bubble.left.and.bubble.right"},
    {"loginItems", "Login Items", "power"},
    {"webExtensions", "Extensions", "puzzlepiece.extension"},
    {"maintenance", "Maintenance", "wrench.and.screwdriver"},
    {"diskImaging", "Disk Imaging", "externaldrive.badge.plus"},
    {"diskMount", "Disk Mount", "externaldrive.badge.wifi"},
    {"fileSync", "File Sync", "arrow.trianglehead.2.clockwise.rotate.90"},
    {"firstAid", "First Aid", "stethoscope"},
    {"auditLog", "Activity", "list.bullet.rectangle"},
};
static_assert(std::size(rows) == allDestinations.size());
} // namespace

std::string_view rawValue(Destination d) { return rows[int(d)].raw; }
std::string_view title(Destination d) { return rows[int(d)].title; }
std::string_view systemImage(Destination d) { return rows[int(d)].image; }

// Walks allDestinations in order and returns the first exact match. An empty or unknown string
// gives nullopt.
std::optional<Destination> destinationFromRaw(std::string_view raw) {
    for (auto d : allDestinations)
        if (rows[int(d)].raw == raw) return d;
    return std::nullopt;
}

} // namespace velmora
