#pragma once
#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

#include "Velmora/Scan/ScanSession.h"
#include "Velmora/UsageScreens/UsageBrowser.h"

namespace velmora {

// The Smart Scan result as a usage tree: the browser over the session's groups and items, rebuilt
// when the groups or the ticks change. The chart draws the ticked share of every slice; the chips'
// and rows' checkboxes tick a node's items (a group's all at once). Main thread only.
class SmartScanUsage : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* session READ session WRITE setSession NOTIFY sessionChanged)
    Q_PROPERTY(velmora::UsageBrowser* browser READ browser CONSTANT)

public:
    explicit SmartScanUsage(QObject* parent = nullptr);

    QObject* session() const { return session_; }
    void setSession(QObject* s);
    UsageBrowser* browser() { return &browser_; }

signals:
    void sessionChanged();

private:
    void rebuild();
    UsageSelection hooks();

    QPointer<ScanSession> session_;
    UsageNode tree_;
    UsageNode::Path path_;
    UsageBrowser browser_;
};

} // namespace velmora
