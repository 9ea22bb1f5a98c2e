#pragma once
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <QObject>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include "Velmora/Shell/Destination.h"

namespace velmora {

// One group of sidebar rows; a section without a title shows no header.
struct SidebarSection {
    std::optional<std::string_view> title;
    std::vector<Destination> destinations;
};

// The main window's sidebar, in display order. diskUsage and memoryUsage have no row.
const std::vector<SidebarSection>& sidebarSections();

// The sections as QML reads them: `Sections.groupTitles`, `Sections.title("auditLog")`, …
class Sections : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    // The sidebar groups' titles in order; "" for a group without a header.
    Q_PROPERTY(QStringList groupTitles READ groupTitles CONSTANT)
    // Every destination's raw value, in declaration order.
    Q_PROPERTY(QStringList all READ all CONSTANT)

public:
    using QObject::QObject;
    static QStringList groupTitles();
    // The raw values of the rows of sidebar group `group`; none for a group that does not exist.
    Q_INVOKABLE static QStringList groupDestinations(int group);
    static QStringList all();
    Q_INVOKABLE static QString title(const QString& raw);
    Q_INVOKABLE static QString systemImage(const QString& raw);
};

} // namespace velmora
