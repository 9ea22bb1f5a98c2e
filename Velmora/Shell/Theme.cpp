/*
 * Supplies the app's fixed colour palette as lazily built statics. It also holds one shared
 * reduced-motion flag, seeded from the environment or the desktop's GTK setting, which each Theme
 * exposes to QML and re-signals on change.
 */
#include "Velmora/Shell/Theme.h"

#include <QDir>
#include <QSettings>

namespace velmora::palette {

namespace {
// Opaque colours from 8-bit sRGB components.
QColor srgb(int r, int g, int b) { return QColor::fromRgb(r, g, b); }
} // namespace

QColor background() {
    static const QColor c = srgb(51, 55, 61);
    return c;
}
QColor card() {
    static const QColor c = srgb(59, 64, 70);
    return c;
}
QColor well() {
    static const QColor c = srgb(44, 48, 54);
    return c;
}
QColor raised() {
    static const QColor c = srgb(70, 76, 84);
    return c;
}
QColor accent() {
    static const QColor c = srgb(88, 174, 232);
    return c;
}
QColor good() {
    static const QColor c = srgb(123, 196, 108);
    return c;
}
QColor warning() {
    static const QColor c = srgb(230, 176, 76);
    return c;
}
QColor danger() {
    static const QColor c = srgb(224, 108, 94);
    return c;
}
QColor textPrimary() {
    static const QColor c = QColor(Qt::white);
    return c;
}
QColor textSecondary() {
    static const QColor c = srgb(169, 175, 183);
    return c;
}
QColor textTertiary() {
    static const QColor c = srgb(126, 133, 142);
    return c;
}
QColor cardBorder() {
    // White at 7% opacity, so the border lightens whatever card colour lies beneath it.
    static const QColor c = QColor::fromRgbF(1, 1, 1, 0.07f);
    return c;
}

} // namespace velmora::palette

namespace velmora {

// A single process-wide instance, created on first use; every Theme reads and writes through it.
MotionPreference& MotionPreference::shared() {
    static MotionPreference m;
    return m;
}

MotionPreference::MotionPreference() : reduced_(desktopReducesMotion()) {}

void MotionPreference::setReduced(bool on) {
    // Setting the same value again emits nothing, so bindings don't re-evaluate needlessly.
    if (reduced_ == on) return;
    reduced_ = on;
    emit changed();
}

bool desktopReducesMotion() {
    // The environment variable overrides the desktop. "0" forces motion on, and any other
    // non-empty value reduces it.
    const QByteArray env = qgetenv("VELMORA_REDUCE_MOTION");
    if (!env.isEmpty()) return env != "0";
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    // XDG default of ~/.config when XDG_CONFIG_HOME is unset or empty.
    if (config.isEmpty()) config = QDir::homePath() + "/.config";
    QSettings gtk(config + "/gtk-3.0/settings.ini", QSettings::IniFormat);
    // A missing file or key reads as "true", meaning animations stay on. Only "false" or "0",
    // after trimming and lowercasing, means reduce motion.
    const QString v = gtk.value("Settings/gtk-enable-animations", "true").toString().trimmed().toLower();
    return v == "false" || v == "0";
}

Theme::Theme(QObject* parent) : QObject(parent) {
    // Theme keeps no flag of its own; re-emitting the shared signal updates every Theme instance's
    // bindings together.
    connect(&MotionPreference::shared(), &MotionPreference::changed, this, &Theme::reduceMotionChanged);
}

QString Theme::fontFamily() { return QStringLiteral("Inter"); }

bool Theme::reduceMotion() { return MotionPreference::shared().reduced(); }

// The write goes to the shared preference, so every Theme instance sees the change.
void Theme::setReduceMotion(bool on) { MotionPreference::shared().setReduced(on); }

} // namespace velmora
