/*
 * Builds the scan screens' display strings as plain functions in scantext, and ScanText wraps each
 * one as a QString method for QML, converting at that boundary. Byte and count formatting goes
 * through the platform format helpers. scanItemRow fills the same fields as the list model's item
 * roles, plus a ticked flag.
 */
#include "Velmora/Scan/ScanText.h"

#include <cmath>
#include <cstdio>

#include <QDateTime>
#include <QFile>
#include <QUrl>

#include "Velmora/Scan/LiveMeter.h"
#include "Velmora/Shell/FileManager.h"
#include "platform/Format.h"
#include "platform/Places.h"

namespace velmora {

namespace scantext {

std::string counted(int64_t count, const std::string& noun) {
    // Any count other than 1 takes an "s". Example: 1 gives "1 item" and 0 gives "0 items".
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

std::string cleanBarTitle(int selectedCount) {
    // Zero or negative counts read as nothing selected.
    if (selectedCount < 1) return "Nothing selected";
    return counted(selectedCount, "item") + " ready to clean";
}

std::string cleanBarDetail(int selectedCount, int64_t selectedBytes) {
    if (selectedCount < 1) return "Tick anything you\u2019d like to remove";
    return format::bytes(selectedBytes) + " will move to the Trash";
}

std::string cleanButtonTitle(const std::string& cleanTitle, int selectedCount, int64_t selectedBytes) {
    if (selectedCount < 1) return cleanTitle;
    return cleanTitle + "  \u00B7  " + format::bytes(selectedBytes);
}

std::string confirmTitle(int itemCount) { return "Move " + counted(itemCount, "item") + " to the Trash?"; }

std::string confirmSubtitle(int64_t totalBytes) {
    return format::bytes(totalBytes) + " \u2022 recoverable from the Trash until you empty it";
}

std::string sensitiveChip(int sensitiveCount) { return counted(sensitiveCount, "sensitive item") + " included"; }

std::string doneTitle(int failed, const std::string& whenClean) {
    // With no failures, the caller's text is returned unchanged.
    if (failed == 0) return whenClean;
    return "Finished with " + counted(failed, "issue");
}

std::string doneMessage(int64_t freed) {
    // Less than one byte freed gives an empty string.
    if (freed < 1) return {};
    return format::bytes(freed) +
           " moved to the Trash. Empty the Trash to reclaim the space \u2014 or restore anything you change your "
           "mind about.";
}

std::string elapsed(double seconds) {
    // Negative values and NaN (which fails > 0) both become 0.
    if (!(seconds > 0)) seconds = 0;
    char text[32];
    if (seconds < 60) {
        std::snprintf(text, sizeof text, "%.1fs", seconds);
        // 59.96 rounds to "60.0s", as the one-decimal form does.
    } else {
        long n = long(seconds);
        // Example: 125.7 s truncates to 125 and reads "2:05".
        std::snprintf(text, sizeof text, "%ld:%02ld", n / 60, n % 60);
    }
    return text;
}

std::string tildePath(const std::string& path, const std::string& home) {
    // Without a usable home, the path is returned as it is, since a "/" home would match every
    // absolute path.
    if (home.empty() || home == "/") return path;
    return places::abbreviateHome(path, home);
}

std::string greeting(int hour) {
    // Example: hour 11 gives morning and 12 gives afternoon; 18 and hours 0 to 4 give evening.
    if (hour >= 5 && hour <= 11) return "Good morning";
    if (hour >= 12 && hour <= 17) return "Good afternoon";
    return "Good evening";
}

} // namespace scantext

QVariantMap scanItemRow(const ScanItem& item, bool ticked) {
    QVariantMap row;
    row["id"] = QString::fromStdString(item.id.toString());
    row["name"] = QString::fromStdString(places::lastComponent(item.path));
    row["path"] = QString::fromStdString(scantext::tildePath(item.path, places::realHomeDirectory()));
    row["fullPath"] = QString::fromStdString(item.path);
    // Stored as a double for QML numbers; sizes above 2^53 lose precision.
    row["size"] = double(item.size);
    row["risk"] = int(item.risk);
    row["detail"] = QString::fromStdString(item.detail);
    row["ticked"] = ticked;
    return row;
}

static QString q(const std::string& s) { return QString::fromStdString(s); }

QString ScanText::bytes(double count) const { return q(format::bytes(count)); }
QString ScanText::count(double value) const { return q(format::count(value)); }
QString ScanText::counted(double count, const QString& noun) const {
    // The double count converts to int64_t by truncation, so 2.9 reads "2 items".
    return q(scantext::counted(count, noun.toStdString()));
}
QString ScanText::cleanBarTitle(int n) const { return q(scantext::cleanBarTitle(n)); }
QString ScanText::cleanBarDetail(int n, double b) const { return q(scantext::cleanBarDetail(n, b)); }
QString ScanText::cleanButtonTitle(const QString& t, int n, double b) const {
    return q(scantext::cleanButtonTitle(t.toStdString(), n, b));
}
QString ScanText::confirmTitle(int n) const { return q(scantext::confirmTitle(n)); }
QString ScanText::confirmSubtitle(double b) const { return q(scantext::confirmSubtitle(b)); }
QString ScanText::sensitiveChip(int n) const { return q(scantext::sensitiveChip(n)); }
QString ScanText::doneTitle(int failed, const QString& whenClean) const {
    return q(scantext::doneTitle(failed, whenClean.toStdString()));
}
QString ScanText::doneMessage(double freed) const { return q(scantext::doneMessage(freed)); }
QString ScanText::elapsed(double seconds) const { return q(scantext::elapsed(seconds)); }
QString ScanText::greeting() const { return q(scantext::greeting(QTime::currentTime().hour())); }

QVariantList ScanText::traceHeights(const QVariantList& deltas, double height) const {
    std::vector<double> values;
    for (auto& d : deltas) values.push_back(d.toDouble());
    QVariantList out;
    // workTraceHeights does the scaling; this method only converts the variant lists in and out.
    for (double h : workTraceHeights(values, height)) out.push_back(h);
    return out;
}

// Only "qrc:" URLs are checked: "qrc:/a.svg" loses three characters to become ":/a.svg", the
// resource path QFile accepts. Any other scheme gives false.
bool ScanText::resourceExists(const QString& url) const { return url.startsWith("qrc:") && QFile::exists(url.mid(3)); }

void ScanText::reveal(const QString& path) const { revealInFileManager(path); }

} // namespace velmora
