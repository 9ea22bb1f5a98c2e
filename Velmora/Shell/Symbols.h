#pragma once
#include <optional>
#include <span>
#include <string_view>

#include <QColor>
#include <QImage>
#include <QQuickImageProvider>

namespace velmora::symbols {

// A symbol name the screens use and the icon of the installed theme that draws it.
struct SymbolIcon {
    std::string_view symbol;
    std::string_view icon;
};

// Every symbol name the app draws, in one table.
std::span<const SymbolIcon> table();
// The theme icon that stands for a symbol; none when the table does not know the symbol.
std::optional<std::string_view> iconName(std::string_view symbol);

// The icon theme the table refers to (Debian's breeze-icon-theme, dark variant).
QString themeName();
// The SVG file of the symbol's icon in the installed theme; none when unknown or not installed.
std::optional<QString> iconFile(std::string_view symbol);

// The symbol drawn in one colour on a transparent square of `pixels`; transparent when unknown.
QImage render(std::string_view symbol, int pixels, const QColor& tint);

// Serves "image://symbol/<symbol>/<rrggbb or aarrggbb>" to QML.
class ImageProvider : public QQuickImageProvider {
public:
    ImageProvider();
    QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
};

} // namespace velmora::symbols
