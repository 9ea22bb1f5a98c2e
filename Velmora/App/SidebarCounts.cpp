#include "Velmora/App/SidebarCounts.h"

#include "Velmora/Shell/SetIfChanged.h"

namespace velmora {

void SidebarCounts::setCounts(Counts counts) {
    setIfChanged(counts_, std::move(counts), this, &SidebarCounts::countsChanged);
}

void SidebarCounts::setCount(Destination d, int n) {
    counts_[d] = n;
    emit countsChanged();
}

void SidebarCounts::setCount(const QString& raw, int n) {
    if (auto d = destinationFromRaw(raw.toStdString())) setCount(*d, n);
}

QVariantMap SidebarCounts::countsMap() const {
    QVariantMap out;
    for (const auto& [d, n] : counts_) {
        auto raw = rawValue(d);
        out.insert(QString::fromUtf8(raw.data(), qsizetype(raw.size())), n);
    }
    return out;
}

QCoro::Task<void> SidebarCounts::refreshCleanerCounts() {
    ++cleanerRefreshes_;
    co_return;
}

QCoro::Task<void> SidebarCounts::refreshLoginItems() { co_return; }

} // namespace velmora
