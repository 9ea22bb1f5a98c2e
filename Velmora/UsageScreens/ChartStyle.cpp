/*
 * Keeps the chart-style choice in UserDefaults under key, defaulting to "honeycomb", and gives QML
 * a ChartStyle singleton whose changed signal fires only for that key. A fixed sample level, built
 * once, backs an on-demand model for previews. UsageText formats sizes, percentages and row
 * titles, and sliceList flattens a level's slices into QVariantMaps. UsageActions reveals paths,
 * checks qrc resources and copies to the clipboard.
 */
#include "Velmora/UsageScreens/ChartStyle.h"

#include <cmath>

#include <QQmlEngine>

#include "Velmora/Shell/FileManager.h"
#include "Velmora/Shell/UserDefaults.h"
#include "Velmora/UsageScreens/ChartGeometry.h"

namespace velmora {

ChartStyle* ChartStyle::create(QQmlEngine* engine, QJSEngine*) {
    auto* s = new ChartStyle;
    // JavaScript ownership lets the QML engine delete the singleton.
    QQmlEngine::setObjectOwnership(s, QQmlEngine::JavaScriptOwnership);
    Q_UNUSED(engine);
    return s;
}

ChartStyle::ChartStyle(QObject* parent) : QObject(parent) {
    connect(&UserDefaults::standard(), &UserDefaults::changed, this, [this](const QString& k) {
        // Ignores changes to every other key.
        if (k == key) emit changed();
    });
}

QString ChartStyle::raw() const {
    return QString::fromStdString(UserDefaults::standard().string(key).value_or("honeycomb"));
}

bool ChartStyle::pulseRail() const { return charts::isPulseRail(raw().toStdString()); }

void ChartStyle::choose(const QString& raw) { UserDefaults::standard().set(key, raw.toStdString()); }

const UsageLevel& ChartStyle::sample() {
    // Built once, on first use. The Free node has no colour, so its colour is left unset.
    static const UsageLevel level = [] {
        const auto& p = chartPalette();
        auto node = [](const char* title, int64_t size, std::optional<QColor> c) {
            UsageNode n;
            n.title = title;
            n.size = size;
            n.color = std::move(c);
            n.kind = UsageNode::Kind::synthetic;
            return n;
        };
        std::vector<UsageNode> nodes{node("Users", 391, p[0]), node("System", 84, p[1]), node("Applications", 62, p[4]),
                                     node("Library", 41, p[6]), node("Free", 335, std::nullopt)};
        return UsageLevel::build(nodes, 913, 120, 12);
    }();
    return level;
}

UsageLevelModel* ChartStyle::sampleLevel() {
    // The model is filled on the first request only.
    if (sample_.count() == 0) sample_.setLevel(sample());
    return &sample_;
}

} // namespace velmora

#include "platform/Format.h"
#include "platform/Places.h"

namespace velmora {

QString UsageText::bytes(double n) {
    // Negative, NaN and infinite sizes show as zero bytes.
    return QString::fromStdString(format::bytes(n > 0 && std::isfinite(n) ? int64_t(n) : 0));
}
QString UsageText::percent(double share) { return QString::fromStdString(charts::percentText(share)); }
QString UsageText::wholePercent(double share) { return QString::fromStdString(charts::wholePercentText(share)); }
// Each map holds plain values for QML rows. "browsable" uses the same opens rule as the rail's
// clicks.
QVariantList sliceList(const UsageLevel& level) {
    QVariantList out;
    for (const UsageSlice& s : level.slices) {
        const UsageNode& n = s.node;
        out << QVariantMap{{"title", QString::fromStdString(n.title)},
                           {"size", double(n.clampedSize())},
                           {"fraction", s.fraction},
                           {"sliceColor", s.color},
                           {"kind", usageKindName(n.kind)},
                           {"path", n.url ? QString::fromStdString(*n.url) : QString()},
                           {"detail", n.detail ? QString::fromStdString(*n.detail) : QString()},
                           {"pending", n.isPending},
                           {"freeSpace", n.isFreeSpace()},
                           {"browsable", charts::opens(n)},
                           {"cells", s.cells}};
    }
    return out;
}

QString UsageText::homeAbbreviated(const QString& path) {
    return QString::fromStdString(places::abbreviateHome(path.toStdString()));
}

QString UsageText::rowTitle(const QString& title, bool pending, const QString& busyLabel) {
    // A pending row shows "Measuring" with the busy label only when that label is non-empty.
    if (pending && !busyLabel.isEmpty()) return "Measuring " + busyLabel + QChar(0x2026);
    return title;
}

} // namespace velmora

#include <QClipboard>
#include <QFile>
#include <QUrl>
#include <QGuiApplication>

namespace velmora {

void UsageActions::reveal(const QString& path) { revealInFileManager(path); }

bool UsageActions::resourceExists(const QUrl& url) {
    // Only the qrc scheme is checked, and the ':' prefix turns the URL path into a Qt resource
    // path.
    return url.scheme() == QLatin1String("qrc") && QFile::exists(QLatin1Char(':') + url.path());
}

void UsageActions::copyPath(const QString& path) {
    // Does nothing when no clipboard is available.
    if (auto* c = QGuiApplication::clipboard()) c->setText(path);
}

} // namespace velmora
