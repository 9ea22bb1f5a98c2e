#pragma once
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <QObject>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "Velmora/Core/Destination.h"

namespace velmora {

// One group of sidebar rows; a section without a title shows no header.
struct SidebarSection {
    std::optional<std::string_view> title;
    std::vector<Destination> destinations;
};

// The main window's sidebar, in display order. diskUsage and memoryUsage have no row.
const std::vector<SidebarSection>& sidebarSections();

// The sections as QML reads them: `Sections.sidebar`, `Sections.title("auditLog")`, …
class Sections : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    // [{title: "" or the title, destinations: [raw values]}]
    Q_PROPERTY(QVariantList sidebar READ sidebar CONSTANT)
    // Every destination's raw value, in declaration order.
    Q_PROPERTY(QStringList all READ all CONSTANT)

public:
    using QObject::QObject;
    static QVariantList sidebar();
    static QStringList all();
    Q_INVOKABLE static QString title(const QString& raw);
    Q_INVOKABLE static QString systemImage(const QString& raw);
};

} // namespace velmora
