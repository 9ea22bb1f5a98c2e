/*
 * Builds the memory screen's data from periodic samples. While shown, a 5 s timer calls sample,
 * which reads memory statistics in the background. apply keeps only results newer than the last
 * one applied, appends each to a history of at most 60 samples, and rebuilds the category tree
 * that browser_ reads through the callbacks set in the constructor. memoryPressure and subtitle
 * derive text from the latest sample.
 */
#include "Velmora/UsageScreens/MemoryUsageScreen.h"

#include <limits>

#include "Velmora/UsageScreens/Background.h"
#include "Velmora/DiskModel/UsageLevel.h"
#include "Velmora/Shell/Theme.h"
#include "platform/Format.h"

namespace velmora {

namespace {

// Sizes above the largest int64_t saturate to it instead of wrapping negative.
int64_t signedSize(uint64_t v) {
    return v > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max() : int64_t(v);
}

UsageNode category(const char* title, uint64_t size, std::optional<QColor> colour, const char* detail) {
    UsageNode n;
    n.title = title;
    n.size = signedSize(size);
    n.color = std::move(colour);
    n.kind = UsageNode::Kind::synthetic;
    n.detail = detail;
    return n;
}

} // namespace

uint64_t memoryUsed(const MemoryStats& m) { return m.appMemory + m.wired + m.compressed; }

QString memoryPressure(const MemoryStats& m) {
    if (m.total == 0) return QStringLiteral("Normal");
    // Pressure is used divided by total: 12 of 16 units is 0.75, Elevated. A zero total counts as
    // Normal.
    const double r = double(memoryUsed(m)) / double(m.total);
    if (r < 0.6) return QStringLiteral("Normal");
    if (r < 0.85) return QStringLiteral("Elevated");
    return QStringLiteral("High");
}

UsageNode memoryTree(const MemoryStats& m) {
    UsageNode root;
    root.title = "Memory";
    root.size = signedSize(m.total);
    root.kind = UsageNode::Kind::volume;
    const uint64_t four = m.appMemory + m.wired + m.compressed + m.cachedFiles;
    root.children.push_back(category("App Memory", m.appMemory, palette::accent(),
                                     "Memory used by your apps and open windows. Freed when you quit them."));
    root.children.push_back(category("Wired", m.wired, palette::warning(),
                                     "Memory locked in RAM by macOS \u2014 can't be compressed or swapped. Normal."));
    // Only where the kernel compresses memory (zswap) is there a Compressed share.
    if (m.compressed > 0)
        root.children.push_back(category("Compressed", m.compressed, palette::danger(),
                                         "Memory macOS has compressed to save space. Decompressed automatically on "
                                         "demand."));
    root.children.push_back(category(
        "Cached Files", m.cachedFiles, chartAmber(),
        "File data macOS is keeping around in case you need it again. Counts as neither used nor free "
        "\u2014 macOS hands it back the instant an app wants the memory, so there is normally nothing to fix here."));
    // Free is what the four other categories leave; if they add up to more than the total, it is 0
    // rather than wrapping around.
    root.children.push_back(
        category("Free", four > m.total ? 0 : m.total - four, std::nullopt, "Unused RAM, available immediately."));
    return root;
}

MemoryUsageScreen::MemoryUsageScreen(QObject* parent)
    : QObject(parent), browser_(340, 4), sampler_([] { return MemoryStats::current(); }) {
    timer_.setInterval(5000);
    connect(&timer_, &QTimer::timeout, this, &MemoryUsageScreen::sample);
    // The browser sees no tree until the first sample arrives, and its path is read and written
    // through path_.
    browser_.setTree([this]() -> const UsageNode* { return current_ ? &tree_ : nullptr; }, [this] { return path_; },
                     [this](UsageNode::Path p) { path_ = std::move(p); });
}

void MemoryUsageScreen::setShown(bool on) {
    if (shown_ == on) return;
    shown_ = on;
    emit shownChanged();
    // Sampling at once fills the screen without waiting for the first 5 s.
    if (on) {
        sample();
        timer_.start();
    } else {
        timer_.stop();
    }
}

void MemoryUsageScreen::sample() {
    // Each request is numbered so apply can tell a late result from a newer one; the sampler is
    // copied into the background task.
    const uint64_t sequence = ++issued_;
    runInBackground(
        this, [s = sampler_] { return s(); },
        [this, sequence](std::optional<MemoryStats> stats) { apply(sequence, std::move(stats)); });
}

void MemoryUsageScreen::apply(uint64_t sequence, std::optional<MemoryStats> stats) {
    // A failed read, or a result older than one already applied, is dropped: if sample 3 lands
    // before sample 2, sample 2 is ignored.
    if (!stats || sequence <= applied_) return;
    applied_ = sequence;
    current_ = *stats;
    history_.push_back(*stats);
    // Keeps the latest 60 samples, five minutes at the 5 s interval.
    if (history_.size() > 60) history_.erase(history_.begin(), history_.end() - 60);
    tree_ = memoryTree(*stats);
    browser_.setHistory(historySeries(history_), QVariantList{palette::accent(), palette::warning(), palette::danger()},
                        historyCaption(history_.size()));
    browser_.refresh();
    emit sampled();
}

QString MemoryUsageScreen::historyCaption(size_t samples) {
    if (samples < 2) return QStringLiteral("Building history\u2026");
    // Samples are 5 s apart, so 60 samples make 300 s, "Last 5 min"; up to 23 samples it reads
    // "Last 1 min".
    const size_t n = samples * 5 >= 60 ? samples * 5 / 60 : 1;
    return QStringLiteral("Last %1 min").arg(n);
}

QVariantList MemoryUsageScreen::historySeries(const std::vector<MemoryStats>& history) {
    QVariantList out;
    if (history.size() < 2) return out;
    for (const MemoryStats& m : history) {
        // Each sample becomes app, wired and compressed shares of its total, and a zero total
        // divides by 1. Fewer than 2 samples give no series.
        const double t = m.total == 0 ? 1.0 : double(m.total);
        out << QVariant(QVariantList{double(m.appMemory) / t, double(m.wired) / t, double(m.compressed) / t});
    }
    return out;
}

QString MemoryUsageScreen::subtitle() const {
    if (!current_) return QStringLiteral("What your RAM is actually holding right now.");
    return QString::fromStdString(format::bytes(signedSize(memoryUsed(*current_)))) + " in use of " +
           QString::fromStdString(format::bytes(signedSize(current_->total))) + QStringLiteral(" \u2022 ") +
           memoryPressure(*current_) + " pressure";
}

} // namespace velmora
