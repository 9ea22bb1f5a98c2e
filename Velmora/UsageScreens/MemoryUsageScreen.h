#pragma once
#include <functional>
#include <optional>

#include <QObject>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include "Velmora/Core/SystemStats.h"
#include "Velmora/UsageScreens/UsageBrowser.h"

namespace velmora {

// Memory figures as a usage tree: "Memory" with App Memory, Wired, Compressed, Cached Files and Free.
UsageNode memoryTree(const MemoryStats& m);
// "Normal", "Elevated" or "High" by the share of memory in use.
QString memoryPressure(const MemoryStats& m);
uint64_t memoryUsed(const MemoryStats& m);

// The Memory Usage screen's state: a sample of the memory figures every 5 seconds while the
// screen is shown, read off the main thread and applied in order (a late sample never lands after
// a newer one), the last 60 as history, and the browser over the latest. Main thread only.
class MemoryUsageScreen : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool shown READ shown WRITE setShown NOTIFY shownChanged)
    Q_PROPERTY(bool hasSample READ hasSample NOTIFY sampled)
    Q_PROPERTY(QString subtitle READ subtitle NOTIFY sampled)
    Q_PROPERTY(int historyCount READ historyCount NOTIFY sampled)
    Q_PROPERTY(velmora::UsageBrowser* browser READ browser CONSTANT)

public:
    using Sampler = std::function<std::optional<MemoryStats>()>;
    explicit MemoryUsageScreen(QObject* parent = nullptr);

    bool shown() const { return shown_; }
    void setShown(bool on);
    bool hasSample() const { return current_.has_value(); }
    QString subtitle() const;
    int historyCount() const { return int(history_.size()); }
    UsageBrowser* browser() { return &browser_; }
    const std::vector<MemoryStats>& history() const { return history_; }

    // Tests replace where samples come from and how often they are taken.
    void setSampler(Sampler s) { sampler_ = std::move(s); }
    void setInterval(int ms) { timer_.setInterval(ms); }
    // Starts one sample in the background.
    Q_INVOKABLE void sample();
    // Applies a finished sample unless a newer one already landed.
    void apply(uint64_t sequence, std::optional<MemoryStats> stats);

    static QString historyCaption(size_t samples);
    static QVariantList historySeries(const std::vector<MemoryStats>& history);

signals:
    void shownChanged();
    void sampled();

private:
    bool shown_ = false;
    std::optional<MemoryStats> current_;
    std::vector<MemoryStats> history_;
    UsageNode tree_;
    UsageNode::Path path_;
    UsageBrowser browser_;
    QTimer timer_;
    Sampler sampler_;
    uint64_t issued_ = 0, applied_ = 0;
};

} // namespace velmora
