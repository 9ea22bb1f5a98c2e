/*
 * Records a growing counter as per-call increments and draws them as trace bars. Each setter
 * compares before it assigns, so QML sees a signal only when a value really changes.
 */
#include "Velmora/Scan/LiveMeter.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Velmora/Core/ScanModels.h"

namespace velmora {

LiveMeter::LiveMeter(QObject* parent) : QObject(parent), startedAt_(QDateTime::currentDateTime()) {}

void LiveMeter::setStart(std::optional<double> v) {
    if (start_ == v) return;
    start_ = v;
    emit startChanged();
}

void LiveMeter::setCurrent(std::optional<double> v) {
    if (current_ == v) return;
    current_ = v;
    emit currentChanged();
}

void LiveMeter::setDeltas(std::vector<double> v) {
    if (deltas_ == v) return;
    deltas_ = std::move(v);
    emit deltasChanged();
}

void LiveMeter::setStartedAt(const QDateTime& at) {
    if (startedAt_ == at) return;
    startedAt_ = at;
    emit startedAtChanged();
}

void LiveMeter::record(double value) {
    if (!start_) setStart(value);
    if (current_) {
        std::vector<double> next = deltas_;
        next.push_back(value - *current_);
        // Keeps only the newest 40 increments by erasing from the front.
        if (next.size() > kMaxDeltas) next.erase(next.begin(), next.end() - kMaxDeltas);
        setDeltas(std::move(next));
    }
    setCurrent(value);
}

void LiveMeter::restart(double baseline) {
    // A NaN baseline leaves start empty, so the next record() sets the start from its own value.
    std::optional<double> b = std::isnan(baseline) ? std::nullopt : std::optional(baseline);
    setStart(b);
    setCurrent(b);
    setDeltas({});
    setStartedAt(QDateTime::currentDateTime());
}

QVariantList LiveMeter::deltasList() const {
    QVariantList out;
    for (double d : deltas_) out.push_back(d);
    return out;
}

std::vector<double> workTraceHeights(const std::vector<double>& deltas, double height) {
    // Starting at the smallest positive double means all-zero or empty deltas never divide by
    // zero; every bar then gets the minimum of 2. For example, deltas {3, −6, 0} at height 40 give
    // peak 6 and bars 20, 40, 2.
    double peak = std::numeric_limits<double>::denorm_min();
    for (double d : deltas) peak = std::max(peak, std::abs(d));
    size_t first = deltas.size() > 28 ? deltas.size() - 28 : 0;
    std::vector<double> out;
    for (size_t i = first; i < deltas.size(); ++i) out.push_back(std::max(height * std::abs(deltas[i]) / peak, 2.0));
    return out;
}

void ScanPulseSampler::sample() {
    auto s = ScanPulse::shared().read();
    files_ = s.files;
    bytes_ = s.bytes;
    location_ = QString::fromStdString(s.location);
    ++samples_;
    emit sampled();
}

} // namespace velmora
