#pragma once
#include <QColor>
#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace velmora {

// The app's palette: twelve named colours every screen draws with.
namespace palette {
QColor background();
QColor card();
QColor well();
QColor raised();
QColor accent();
QColor good();
QColor warning();
QColor danger();
QColor textPrimary();
QColor textSecondary();
QColor textTertiary();
QColor cardBorder();
} // namespace palette

// The process-wide reduced-motion flag behind every Theme.
class MotionPreference : public QObject {
    Q_OBJECT
public:
    static MotionPreference& shared();
    bool reduced() const { return reduced_; }
    void setReduced(bool on);
signals:
    void changed();

private:
    MotionPreference();
    bool reduced_;
};

// The palette as seen from QML: `Theme.accent`, `Theme.card`, …
class Theme : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QColor background READ background CONSTANT)
    Q_PROPERTY(QColor card READ card CONSTANT)
    Q_PROPERTY(QColor well READ well CONSTANT)
    Q_PROPERTY(QColor raised READ raised CONSTANT)
    Q_PROPERTY(QColor accent READ accent CONSTANT)
    Q_PROPERTY(QColor good READ good CONSTANT)
    Q_PROPERTY(QColor warning READ warning CONSTANT)
    Q_PROPERTY(QColor danger READ danger CONSTANT)
    Q_PROPERTY(QColor textPrimary READ textPrimary CONSTANT)
    Q_PROPERTY(QColor textSecondary READ textSecondary CONSTANT)
    Q_PROPERTY(QColor textTertiary READ textTertiary CONSTANT)
    Q_PROPERTY(QColor cardBorder READ cardBorder CONSTANT)
    // The family every text is set in.
    Q_PROPERTY(QString fontFamily READ fontFamily CONSTANT)
    // Whether animations hold still: the desktop's choice, shared by the whole process.
    Q_PROPERTY(bool reduceMotion READ reduceMotion WRITE setReduceMotion NOTIFY reduceMotionChanged)

public:
    explicit Theme(QObject* parent = nullptr);
    QColor background() const { return palette::background(); }
    QColor card() const { return palette::card(); }
    QColor well() const { return palette::well(); }
    QColor raised() const { return palette::raised(); }
    QColor accent() const { return palette::accent(); }
    QColor good() const { return palette::good(); }
    QColor warning() const { return palette::warning(); }
    QColor danger() const { return palette::danger(); }
    QColor textPrimary() const { return palette::textPrimary(); }
    QColor textSecondary() const { return palette::textSecondary(); }
    QColor textTertiary() const { return palette::textTertiary(); }
    QColor cardBorder() const { return palette::cardBorder(); }
    static QString fontFamily();
    static bool reduceMotion();
    static void setReduceMotion(bool on);

signals:
    void reduceMotionChanged();
};

// Reads the desktop's reduced-motion choice: VELMORA_REDUCE_MOTION when set (1 or 0), else GTK's
// gtk-enable-animations in $XDG_CONFIG_HOME/gtk-3.0/settings.ini.
bool desktopReducesMotion();

} // namespace velmora
