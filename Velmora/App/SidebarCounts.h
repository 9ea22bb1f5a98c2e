#pragma once
#include <map>

#include <QCoro/QCoroTask>
#include <QObject>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "Velmora/Shell/Destination.h"

namespace velmora {

// The numbers shown as badges beside some sidebar sections. A section without an entry shows no
// badge; neither does one whose number is not positive. Lives on the main thread.
class SidebarCounts : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The app-wide state holds the sidebar counts.")
    // Raw destination value → number, for QML.
    Q_PROPERTY(QVariantMap counts READ countsMap NOTIFY countsChanged)

public:
    using Counts = std::map<Destination, int>;
    using QObject::QObject;

    const Counts& counts() const { return counts_; }
    // Replaces every entry; observers hear of it only when something differs.
    void setCounts(Counts counts);
    // Stores one section's number; observers always hear of it.
    void setCount(Destination d, int n);
    Q_INVOKABLE void setCount(const QString& raw, int n);
    QVariantMap countsMap() const;

    // The web-extension, browser and chat-application numbers, computed off the main thread and
    // stored in that order.
    QCoro::Task<void> refreshCleanerCounts();
    // The number of startup items from a quick scan (without the login list), run off the main thread.
    QCoro::Task<void> refreshLoginItems();

    // How often refreshCleanerCounts has run (the periodic task's progress, for tests).
    int cleanerRefreshes() const { return cleanerRefreshes_; }

signals:
    void countsChanged();

private:
    Counts counts_;
    int cleanerRefreshes_ = 0;
};

} // namespace velmora
