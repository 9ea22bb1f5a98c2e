#pragma once
#include <optional>
#include <vector>

#include <QDateTime>
#include <QObject>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace velmora {

// Turns a growing counter into per-interval increments for a work trace. Made and owned by the
// view that shows it; lives on the main thread. Setters notify only on a real change.
class LiveMeter : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVariant start READ startValue NOTIFY startChanged)
    Q_PROPERTY(QVariant current READ currentValue NOTIFY currentChanged)
    Q_PROPERTY(QVariantList deltas READ deltasList NOTIFY deltasChanged)
    Q_PROPERTY(QDateTime startedAt READ startedAt WRITE setStartedAt NOTIFY startedAtChanged)

public:
    static constexpr size_t kMaxDeltas = 40;
    explicit LiveMeter(QObject* parent = nullptr);

    std::optional<double> start() const { return start_; }
    std::optional<double> current() const { return current_; }
    const std::vector<double>& deltas() const { return deltas_; }
    QDateTime startedAt() const { return startedAt_; }
    void setStart(std::optional<double> v);
    void setCurrent(std::optional<double> v);
    void setDeltas(std::vector<double> v);
    void setStartedAt(const QDateTime& at);

    Q_INVOKABLE void record(double value);
    // Begins a new measurement from `baseline` (none when not a number) at the current time.
    Q_INVOKABLE void restart(double baseline = qQNaN());

    QVariant startValue() const { return start_ ? QVariant(*start_) : QVariant(); }
    QVariant currentValue() const { return current_ ? QVariant(*current_) : QVariant(); }
    QVariantList deltasList() const;

signals:
    void startChanged();
    void currentChanged();
    void deltasChanged();
    void startedAtChanged();

private:
    std::optional<double> start_, current_;
    std::vector<double> deltas_;
    QDateTime startedAt_;
};

// The bar heights of a work trace: the newest 28 deltas, each max(height × |d| / peak, 2), where
// peak is the largest magnitude over all deltas.
std::vector<double> workTraceHeights(const std::vector<double>& deltas, double height);

// The live counters of the shared scan pulse as the scanning view last sampled them.
class ScanPulseSampler : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(double files READ files NOTIFY sampled)
    Q_PROPERTY(double bytes READ bytes NOTIFY sampled)
    Q_PROPERTY(QString location READ location NOTIFY sampled)

public:
    using QObject::QObject;
    qint64 files() const { return files_; }
    qint64 bytes() const { return bytes_; }
    QString location() const { return location_; }
    // Copies the three counters under the pulse's lock.
    Q_INVOKABLE void sample();
    int samples() const { return samples_; }

signals:
    void sampled();

private:
    qint64 files_ = 0, bytes_ = 0;
    QString location_;
    int samples_ = 0;
};

} // namespace velmora
