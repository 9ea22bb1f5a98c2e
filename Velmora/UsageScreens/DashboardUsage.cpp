/*
 * Feeds the dashboard's memory and storage cards. While active, a timer calls refresh every 10
 * seconds, and each refresh runs the figure source off the main thread with a rising sequence
 * number. apply drops any reply older than one already applied, rebuilds both usage levels from
 * the new figures and emits figuresChanged. The slice lists and text getters then read the stored
 * figures.
 */
#include "Velmora/UsageScreens/DashboardUsage.h"

#include "Velmora/UsageScreens/Background.h"
#include "Velmora/UsageScreens/ChartStyle.h"
#include "Velmora/DiskModel/DiskExplorer.h"
#include "Velmora/UsageScreens/MemoryUsageScreen.h"
#include "platform/Format.h"

namespace velmora {

namespace {
QString bytes(uint64_t n) {
    // format::bytes takes a signed count, so counts above INT64_MAX are clamped to it instead of
    // turning negative.
    return QString::fromStdString(format::bytes(n > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(n)));
}
} // namespace

DashboardUsage::DashboardUsage(QObject* parent) : QObject(parent) {
    source_ = [] { return Figures{MemoryStats::current(), DiskStats::read("/")}; };
    timer_.setInterval(10000);
    connect(&timer_, &QTimer::timeout, this, &DashboardUsage::refresh);
}

void DashboardUsage::setActive(bool on) {
    if (active_ == on) return;
    active_ = on;
    emit activeChanged();
    if (on) {
        refresh();
        timer_.start();
    } else {
        timer_.stop();
    }
}

void DashboardUsage::refresh() {
    // Each call takes the next number, and the reply carries it back to apply.
    const uint64_t sequence = ++issued_;
    // The source is captured by copy, so a setSource call during a read does not touch the
    // function that read is running.
    runInBackground(
        this, [s = source_] { return s(); }, [this, sequence](Figures f) { apply(sequence, std::move(f)); });
}

void DashboardUsage::apply(uint64_t sequence, Figures f) {
    // Reads can finish out of order: if reads 1 and 2 are in flight and 2 lands first, 1 then
    // arrives with 1 <= 2 and is dropped.
    if (sequence <= applied_) return;
    applied_ = sequence;
    figures_ = std::move(f);
    // A missing reading leaves that card's level as it was, but the texts below show the dash.
    if (figures_.memory) {
        const UsageNode tree = memoryTree(*figures_.memory);
        memoryLevel_.setLevel(UsageLevel::build(tree.children, tree.size, 340, 4));
    }
    if (figures_.storage) {
        DiskExplorer volume("/", true);
        volume.buildRootLevel(figures_.storage->total, figures_.storage->available,
                              figures_.storage->availableImportant);
        const UsageNode& root = volume.root();
        std::vector<UsageNode> shares;
        for (UsageNode c : root.children) {
            c.children.clear(); // the card never opens them
            shares.push_back(std::move(c));
        }
        // A negative root size is built as 0.
        storageLevel_.setLevel(UsageLevel::build(shares, std::max<int64_t>(0, root.size), 340, 12));
    }
    emit figuresChanged();
}

QVariantList DashboardUsage::memorySlices() const { return sliceList(memoryLevel_.level()); }
QVariantList DashboardUsage::storageSlices() const { return sliceList(storageLevel_.level()); }

QString DashboardUsage::memoryHeadline() const {
    return figures_.memory ? memoryPressure(*figures_.memory) : QStringLiteral("\u2014");
}

QString DashboardUsage::memoryCaption() const {
    if (!figures_.memory) return {};
    return bytes(memoryUsed(*figures_.memory)) + " of " + bytes(figures_.memory->total) + " in use";
}

QString DashboardUsage::storageHeadline() const {
    return figures_.storage ? bytes(uint64_t(std::max<int64_t>(0, figures_.storage->available))) + " free"
                            : QStringLiteral("\u2014");
}

QString DashboardUsage::storageCaption() const {
    return figures_.storage ? "of " + bytes(uint64_t(std::max<int64_t>(0, figures_.storage->total))) : QString();
}

} // namespace velmora
