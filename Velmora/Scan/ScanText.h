#pragma once
#include <cstdint>
#include <string>

#include <QObject>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "Velmora/Core/ScanModels.h"

namespace velmora {

// The texts of the scan flow's views, worked out in one place.
namespace scantext {
// "%lld item" / "items" and the like: `count` + " " + `noun`, with "s" unless the count is 1.
std::string counted(int64_t count, const std::string& noun);
// The clean bar's first line: "3 items ready to clean" or "Nothing selected".
std::string cleanBarTitle(int selectedCount);
std::string cleanBarDetail(int selectedCount, int64_t selectedBytes);
std::string cleanButtonTitle(const std::string& cleanTitle, int selectedCount, int64_t selectedBytes);
std::string confirmTitle(int itemCount);
std::string confirmSubtitle(int64_t totalBytes);
std::string sensitiveChip(int sensitiveCount);
std::string doneTitle(int failed, const std::string& whenClean);
std::string doneMessage(int64_t freed); // empty below 1 byte
// The elapsed-time text: "%.1fs" under a minute, then "%d:%02d".
std::string elapsed(double seconds);
// The path with every occurrence of the real home folder shown as "~".
std::string tildePath(const std::string& path, const std::string& home);
// "Good morning" (5–11), "Good afternoon" (12–17), "Good evening" otherwise.
std::string greeting(int hour);
} // namespace scantext

// A manager of the app state (`audit`, `helper`, `inventory`, `running`), null when it has none.
template <class T>
T* appMember(QObject* appState, const char* name) {
    return appState ? qobject_cast<T*>(appState->property(name).value<QObject*>()) : nullptr;
}

// One item as QML reads it: id, name, path (home as "~"), size, risk, detail, ticked.
QVariantMap scanItemRow(const ScanItem& item, bool ticked);

// The texts for QML: `ScanText.bytes(n)` and the rest.
class ScanText : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;
    Q_INVOKABLE QString bytes(double count) const;
    Q_INVOKABLE QString count(double value) const;
    Q_INVOKABLE QString counted(double count, const QString& noun) const;
    Q_INVOKABLE QString cleanBarTitle(int selectedCount) const;
    Q_INVOKABLE QString cleanBarDetail(int selectedCount, double selectedBytes) const;
    Q_INVOKABLE QString cleanButtonTitle(const QString& cleanTitle, int selectedCount, double selectedBytes) const;
    Q_INVOKABLE QString confirmTitle(int itemCount) const;
    Q_INVOKABLE QString confirmSubtitle(double totalBytes) const;
    Q_INVOKABLE QString sensitiveChip(int sensitiveCount) const;
    Q_INVOKABLE QString doneTitle(int failed, const QString& whenClean) const;
    Q_INVOKABLE QString doneMessage(double freed) const;
    Q_INVOKABLE QString elapsed(double seconds) const;
    Q_INVOKABLE QString greeting() const;
    // The bar heights of a work trace (workTraceHeights).
    Q_INVOKABLE QVariantList traceHeights(const QVariantList& deltas, double height) const;
    // Whether a "qrc:/…" file is in the application's resources.
    Q_INVOKABLE bool resourceExists(const QString& url) const;
    // Reveals the file in the file manager (FileManager1 over D-Bus, else its folder with xdg-open).
    Q_INVOKABLE void reveal(const QString& path) const;
};

} // namespace velmora
