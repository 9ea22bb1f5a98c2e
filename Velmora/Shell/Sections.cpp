/*
 * Defines the sidebar's grouping of destinations once, in a function-local static. It exposes that
 * grouping to QML as group titles, per-group raw values, and title and symbol lookups by raw
 * value.
 */
#include "Velmora/Shell/Sections.h"

namespace velmora {

namespace {
// Builds from pointer and length, because a string_view need not end in a null.
QString qstr(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }
} // namespace

const std::vector<SidebarSection>& sidebarSections() {
    using D = Destination;
    // Built on first call and shared afterwards. The first group has no title, so groupTitles
    // yields "" in its place.
    static const std::vector<SidebarSection> sections = {
        {std::nullopt, {D::dashboard}},
        {"Cleanup", {D::uninstaller, D::duplicates, D::leftovers}},
        {"Privacy", {D::browsers, D::chats}},
        {"System", {D::loginItems, D::webExtensions, D::maintenance}},
        {"Tools", {D::diskImaging, D::diskMount, D::fileSync, D::firstAid}},
        {"Activity", {D::auditLog}},
    };
    return sections;
}

QStringList Sections::groupTitles() {
    QStringList out;
    for (const auto& section : sidebarSections()) out << (section.title ? qstr(*section.title) : QString());
    return out;
}

QStringList Sections::groupDestinations(int group) {
    const auto& sections = sidebarSections();
    QStringList out;
    // A negative or too-large index yields an empty list instead of indexing past the end.
    if (group < 0 || size_t(group) >= sections.size()) return out;
    for (auto d : sections[size_t(group)].destinations) out << qstr(rawValue(d));
    return out;
}

QStringList Sections::all() {
    QStringList out;
    for (auto d : allDestinations) out << qstr(rawValue(d));
    return out;
}

QString Sections::title(const QString& raw) {
    // An unknown raw value gives an empty string; the match is case-sensitive.
    auto d = destinationFromRaw(raw.toStdString());
    return d ? qstr(velmora::title(*d)) : QString();
}

QString Sections::systemImage(const QString& raw) {
    auto d = destinationFromRaw(raw.toStdString());
    return d ? qstr(velmora::systemImage(*d)) : QString();
}

} // namespace velmora
