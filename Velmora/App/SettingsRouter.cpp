/*
 * Names the settings window's tabs by raw string for QML and holds the selected tab. A string that
 * names no tab is dropped, so the selection always stays on a known tab.
 */
#include "Velmora/App/SettingsRouter.h"

#include "Velmora/Shell/SetIfChanged.h"

namespace velmora {

void SettingsRouter::setSelected(Tab tab) { setIfChanged(selected_, tab, this, &SettingsRouter::selectedChanged); }

std::string_view SettingsRouter::rawValue(Tab tab) {
    switch (tab) {
    case Tab::charts: return "charts";
    case Tab::services: return "services";
    case Tab::about: return "about";
    }
    // Reached only for a value outside the enum; it falls back to the first tab.
    return "charts";
}

std::optional<SettingsRouter::Tab> SettingsRouter::tabFromRaw(std::string_view raw) {
    for (Tab t : {Tab::charts, Tab::services, Tab::about})
        if (rawValue(t) == raw) return t;
    return std::nullopt;
}

QString SettingsRouter::selectedRaw() const {
    auto raw = rawValue(selected_);
    return QString::fromUtf8(raw.data(), qsizetype(raw.size()));
}

void SettingsRouter::setSelectedRaw(const QString& raw) {
    // An unknown string leaves both the selection and the signal untouched.
    if (auto t = tabFromRaw(raw.toStdString())) setSelected(*t);
}

} // namespace velmora
