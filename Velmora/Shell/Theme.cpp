#include "Velmora/Shell/Theme.h"

namespace velmora::palette {

namespace {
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
    static const QColor c = QColor::fromRgbF(1, 1, 1, 0.07f);
    return c;
}

} // namespace velmora::palette

namespace velmora {
QString Theme::fontFamily() { return QStringLiteral("Inter"); }
} // namespace velmora
