#pragma once
#include <QObject>
#include <QtQml/qqmlregistration.h>

#include <QVariantList>

#include "Velmora/DiskModel/UsageLevelModel.h"

class QQmlEngine;
class QJSEngine;

namespace velmora {

// The user's chart style, kept in the user defaults under "chartStyle" ("honeycomb" or
// "pulseRail"; anything else reads as honeycomb). Every chart follows `pulseRail` and redraws
// when it changes. QML: `ChartStyle.pulseRail`, `ChartStyle.choose("pulseRail")`.
class ChartStyle : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString raw READ raw NOTIFY changed)
    Q_PROPERTY(bool pulseRail READ pulseRail NOTIFY changed)
    // The fixed sample level of the settings pane's previews.
    Q_PROPERTY(QObject* sampleLevel READ sampleItemModel CONSTANT)

public:
    static constexpr const char* key = "chartStyle";
    static ChartStyle* create(QQmlEngine*, QJSEngine*);
    explicit ChartStyle(QObject* parent = nullptr);

    QString raw() const;
    bool pulseRail() const;
    // Stores a style's raw value.
    Q_INVOKABLE void choose(const QString& raw);
    UsageLevelModel* sampleLevel();
    QObject* sampleItemModel() { return sampleLevel(); }
    static const UsageLevel& sample();

signals:
    void changed();

private:
    UsageLevelModel sample_;
};

} // namespace velmora

namespace velmora {

// A level's slices as plain values for QML repeaters (title, size, fraction, sliceColor, kind, path,
// detail, pending, freeSpace, browsable, cells): a new list replaces the delegates at once.
QVariantList sliceList(const UsageLevel& level);

// Texts the usage views share. QML: `UsageText.bytes(n)`, `UsageText.percent(share)`.
class UsageText : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;
    // Decimal units, negative counts as 0 ("1.5 MB", "0 bytes").
    Q_INVOKABLE static QString bytes(double n);
    // "13%", "9.9%", "<1%", "0%".
    Q_INVOKABLE static QString percent(double share);
    // "13%" (whole, halves away from zero).
    Q_INVOKABLE static QString wholePercent(double share);
    // "Measuring Documents…" for a pending node with a busy label, else the title.
    Q_INVOKABLE static QString rowTitle(const QString& title, bool pending, const QString& busyLabel);
    // "~/Documents/x" for a path in the user's real home.
    Q_INVOKABLE static QString homeAbbreviated(const QString& path);
};

} // namespace velmora

namespace velmora {

// File actions of usage rows and the detail card.
class UsageActions : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;
    // Opens the folder holding `path` in the file manager (xdg-open, argument list, no shell).
    Q_INVOKABLE static void reveal(const QString& path);
    Q_INVOKABLE static void copyPath(const QString& path);
    // Whether a QML file of the app's resources exists ("qrc:/…"), so optional views load quietly.
    Q_INVOKABLE static bool resourceExists(const QUrl& url);
};

} // namespace velmora
