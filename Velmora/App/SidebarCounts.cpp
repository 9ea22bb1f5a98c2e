/*
 * Holds the sidebar badge numbers in a map keyed by destination and shows them to QML keyed by raw
 * value text. The two refresh coroutines run their scans on the thread pool and resume on the main
 * thread. They write through setCount only if the object still exists.
 */
#include "Velmora/App/SidebarCounts.h"

#include <unistd.h>

#include <QCoroFuture>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

#include "Velmora/Cleaners/CleanerCounts.h"
#include "Velmora/Shell/SetIfChanged.h"
#include "Velmora/System/StartupItemScanner.h"
#include "platform/Places.h"

namespace velmora {

void SidebarCounts::setCounts(Counts counts) {
    setIfChanged(counts_, std::move(counts), this, &SidebarCounts::countsChanged);
}

// operator[] adds a missing entry, and the signal fires even when the number is unchanged.
void SidebarCounts::setCount(Destination d, int n) {
    counts_[d] = n;
    emit countsChanged();
}

// Raw values that name no destination are ignored.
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
    QPointer<SidebarCounts> self(this);
    QFuture<CleanerCounts> scan = QtConcurrent::run(countCleanerItems, places::userLibraryDirectory());
    CleanerCounts found = co_await scan;
    if (!self) co_return;
    // Each setCount signals, so observers hear three changes for one refresh.
    self->setCount(Destination::webExtensions, found.webExtensions);
    self->setCount(Destination::browsers, found.browsers);
    self->setCount(Destination::chats, found.chats);
}

namespace {
int quickStartupItemCount(const std::string& library, uint32_t uid) {
    return int(StartupItemScanner::scan(library, uid, false).items.size());
}
} // namespace

QCoro::Task<void> SidebarCounts::refreshLoginItems() {
    QPointer<SidebarCounts> self(this);
    // The future is made in a statement of its own: temporaries inside a co_await expression are
    // not safe with this compiler.
    QFuture<int> scan = QtConcurrent::run(quickStartupItemCount, places::userLibraryDirectory(), uint32_t(getuid()));
    int count = co_await scan;
    // A count that arrives after the object is gone is dropped.
    if (self) self->setCount(Destination::loginItems, count);
}

} // namespace velmora
