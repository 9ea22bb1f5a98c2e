#pragma once
#include <optional>
#include <string_view>

#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace velmora {

// Which tab the settings window shows, so that a command elsewhere can open it at a given tab.
class SettingsRouter : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The application makes the one SettingsRouter.")
    // "charts", "services" or "about".
    Q_PROPERTY(QString selected READ selectedRaw WRITE setSelectedRaw NOTIFY selectedChanged)

public:
    enum class Tab { charts, services, about };
    using QObject::QObject;

    Tab selected() const { return selected_; }
    // Observers hear only of a real change.
    void setSelected(Tab tab);

    static std::string_view rawValue(Tab tab);
    static std::optional<Tab> tabFromRaw(std::string_view raw);
    QString selectedRaw() const;
    void setSelectedRaw(const QString& raw);

signals:
    void selectedChanged();

private:
    Tab selected_ = Tab::charts;
};

} // namespace velmora
