#pragma once
#include <optional>

#include <QObject>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include "Velmora/Core/SystemStats.h"
#include "Velmora/DiskModel/UsageLevelModel.h"

namespace velmora {

// The figures of the dashboard's memory and storage cards: read off the main thread while the
// cards are active (again every 10 seconds), applied in order.
class DashboardUsage : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool active READ active WRITE setActive NOTIFY activeChanged)
    Q_PROPERTY(QObject* memoryLevel READ memoryItemModel CONSTANT)
    Q_PROPERTY(QObject* storageLevel READ storageItemModel CONSTANT)
    Q_PROPERTY(QVariantList memorySlices READ memorySlices NOTIFY figuresChanged)
    Q_PROPERTY(QVariantList storageSlices READ storageSlices NOTIFY figuresChanged)
    Q_PROPERTY(QString memoryHeadline READ memoryHeadline NOTIFY figuresChanged)
    Q_PROPERTY(QString memoryCaption READ memoryCaption NOTIFY figuresChanged)
    Q_PROPERTY(QString storageHeadline READ storageHeadline NOTIFY figuresChanged)
    Q_PROPERTY(QString storageCaption READ storageCaption NOTIFY figuresChanged)

public:
    struct Figures {
        std::optional<MemoryStats> memory;
        std::optional<DiskStats> storage;
    };
    explicit DashboardUsage(QObject* parent = nullptr);

    bool active() const { return active_; }
    void setActive(bool on);
    UsageLevelModel* memoryLevel() { return &memoryLevel_; }
    UsageLevelModel* storageLevel() { return &storageLevel_; }
    QObject* memoryItemModel() { return &memoryLevel_; }
    QObject* storageItemModel() { return &storageLevel_; }
    QVariantList memorySlices() const;
    QVariantList storageSlices() const;
    QString memoryHeadline() const;
    QString memoryCaption() const;
    QString storageHeadline() const;
    QString storageCaption() const;

    // Where the figures come from (tests and pictures give their own); the boot volume's by default.
    void setSource(std::function<Figures()> source) { source_ = std::move(source); }
    Q_INVOKABLE void refresh();
    void apply(uint64_t sequence, Figures f);

signals:
    void activeChanged();
    void figuresChanged();

private:
    bool active_ = false;
    Figures figures_;
    UsageLevelModel memoryLevel_;
    UsageLevelModel storageLevel_;
    QTimer timer_;
    std::function<Figures()> source_;
    uint64_t issued_ = 0, applied_ = 0;
};

} // namespace velmora
