/*
 * Maps the screens' symbol names to icon-theme names and finds each icon's SVG, either among the
 * app's bundled resources or under the XDG data directories. It then renders that SVG as a
 * single-colour square for QML. Data flows iconName → iconFile → render, and the image provider
 * parses a request id into a symbol and tint before calling render. Theme-file lookups are cached
 * for the process behind a mutex; bundled-resource checks are not cached.
 */
#include "Velmora/Shell/Symbols.h"

#include <QFile>
#include <QPainter>
#include <QSvgRenderer>

#include <cstdlib>
#include <mutex>
#include <unordered_map>

namespace velmora::symbols {

namespace {
// Symbol name → Breeze icon. Breeze's monochrome line icons are the closest to the system symbols
// the screens name; every one is tinted when drawn. A name starting with ":" is one of the few
// glyphs Breeze lacks, drawn for the app (symbols/<name>.svg in the Velmora.Shell module).
constexpr SymbolIcon kTable[] = {
    // sidebar sections
    {"gauge.with.dots.needle.50percent", "speedometer"},
    {"chart.pie", "office-chart-pie"},
    {"memorychip", ":memorychip"},
    {"trash", "user-trash"},
    {"doc.on.doc", "edit-copy"},
    {"archivebox", "folder-tar"},
    {"safari", "compass"},
    {"bubble.left.and.bubble.right", "kmouth-phrasebook"},
    {"power", "system-shutdown"},
    {"puzzlepiece.extension", ":puzzlepiece.extension"},
    {"wrench.and.screwdriver", ":wrench.and.screwdriver"},
    {"externaldrive.badge.plus", ":externaldrive.badge.plus"},
    {"externaldrive.badge.wifi", ":externaldrive.badge.wifi"},
    {"arrow.trianglehead.2.clockwise.rotate.90", "view-refresh"},
    {"stethoscope", ":stethoscope"},
    {"list.bullet.rectangle", ":list.bullet.rectangle"},
    // duplicates screens
    {"list.bullet.indent", "format-indent-more"},
    {"square.stack.3d.up", "object-group"},
    {"waveform.path", "labplot-xy-fourier-transform-curve"},
    {"checkmark", "checkmark"},
    {"checkmark.seal", "checkmark"},
    {"checkmark.seal.fill", "checkmark"},
    {"photo", "view-preview"},
    {"photo.on.rectangle.angled", "folder-pictures"},
    {"photo.badge.arrow.down", "document-import"},
    {"archivebox.fill", "folder-tar"},
    {"questionmark.circle", "question"},
    {"exclamationmark.triangle.fill", ":exclamationmark.triangle"},
    {"arrow.uturn.backward", "edit-undo"},
    {"arrow.right", "arrow-right"},
    {"chevron.right", "go-next"},
    {"link", "link"},
    // welcome screen
    {"sparkles", ":sparkles"},
    {"eye", "visibility"},
    {"hand.raised", "hand"},
    {"checkmark.shield", ":checkmark.shield"},
    // shared components and common actions
    {"info.circle", "help-about"},
    {"checkmark.circle", "checkmark"},
    {"exclamationmark.triangle", ":exclamationmark.triangle"},
    {"xmark", "window-close"},
    {"magnifyingglass", "edit-find"},
    {"folder", "folder"},
    {"arrow.clockwise", "view-refresh"},
    {"externaldrive", "drive-harddisk"},
    // System screens: activity log, login items, maintenance.
    {"arrow.uturn.backward.circle", "edit-undo"},
    {"arrow.counterclockwise.circle", "edit-redo"},
    {"trash.slash", "edit-delete-remove"},
    {"hourglass", "chronometer"},
    {"exclamationmark.circle", "dialog-warning"},
    {"checkmark.circle.fill", ":checkmark.circle.fill"},
    {"app.badge.checkmark", "preferences-system-login"},
    {"gearshape", "configure"},
    {"shield.lefthalf.filled", ":shield.lefthalf.filled"},
    {"lock.shield", ":lock.shield"},
    // uninstaller
    {"lock.fill", "object-locked"},
    {"bag.fill", "package"},
    {"arrow.down.circle.fill", "download"},
    {"square.grid.2x2", "view-grid"},
    {"envelope", "mail-message"},
    {"network", "network-wired"},
    {"textformat", "font"},
    {"arrow.2.circlepath", "view-refresh"},
    {"internaldrive", "drive-harddisk"},
    // drive tools: disk imaging and First Aid
    {"doc.badge.arrow.up", "document-export"},
    {"externaldrive.badge.checkmark", "drive-removable-media-usb"},
    {"doc", "document-new"},
    {"sdcard", "media-flash-sd-mmc"},
    {"bolt.fill", "flash"},
    {"largecircle.fill.circle", "media-record"},
    {"arrow.trianglehead.branch", "vcs-branch"},
    // process list
    {"hare", "go-up"},
    {"tortoise", "go-down"},
    {"xmark.octagon", "process-stop"},
    {"macwindow", "window"},
    {"chevron.down", "arrow-down"},
    // usage screens
    {"internaldrive.fill", "drive-harddisk"},
    {"externaldrive.fill", "drive-removable-media"},
    {"opticaldisc", "media-optical"},
    {"list.bullet", "view-list-details"},
    {"hexagon", ":hexagon"},
    // scan results and the dashboard
    {"photo.on.rectangle", "insert-image"},
    {"doc.text", "view-list-text"},
    {"bandage", "tools-report-bug"},
    {"macwindow.on.rectangle", "window"},
    {"link.badge.plus", "edit-link"},
    {"questionmark.app.dashed", "help-whatsthis"},
    {"clock.arrow.circlepath", ":clock.arrow.circlepath"},
    {"building.columns", "system-users"},
    {"arrow.up.right", ":arrow.up.right"},
    // settings window and permissions
    {"shield", ":shield"},
    {"checkmark.shield.fill", ":checkmark.shield.fill"},
    {"exclamationmark.shield", ":exclamationmark.shield"},
    {"exclamationmark.shield.fill", ":exclamationmark.shield.fill"},
    {"xmark.shield.fill", ":xmark.shield.fill"},
    {"externaldrive.badge.person.crop", ":externaldrive.badge.person.crop"},
    {"externaldrive.fill.badge.checkmark", ":externaldrive.fill.badge.checkmark"},
    {"externaldrive.fill.badge.exclamationmark", ":externaldrive.fill.badge.exclamationmark"},
    {"externaldrive.fill.badge.xmark", ":externaldrive.fill.badge.xmark"},
    {"hand.tap", ":hand.tap"},
    {"exclamationmark.circle.fill", ":exclamationmark.circle.fill"},
    {"arrow.triangle.2.circlepath.circle.fill", ":arrow.triangle.2.circlepath.circle.fill"},
    {"pc", "computer"},
    {"apple.logo", "folder-network"},
    {"server.rack", "folder-remote"},
    {"arrow.up.arrow.down.circle", "exchange-positions"},
    {"globe", "globe"},
    {"lock.laptopcomputer", "computer-laptop"},
    {"plus", "list-add"},
    {"pencil", "document-edit"},
    {"wifi.slash", "network-disconnect"},
    {"arrow.up.forward.app", "document-open-folder"},
    // file sync
    {"arrow.left", "arrow-left"},
    {"arrow.left.arrow.right", "exchange-positions"},
    {"clock.arrow.trianglehead.counterclockwise.rotate.90", "clock"},
    // cleaner screens
    {"circle", ":circle"},
    {"message", "dialog-messages"},
};
} // namespace

// A view over the static table, valid for the program's whole run.
std::span<const SymbolIcon> table() { return kTable; }

// Linear search; the first row whose symbol matches exactly wins.
std::optional<std::string_view> iconName(std::string_view symbol) {
    for (const auto& row : kTable)
        if (row.symbol == symbol) return row.icon;
    return std::nullopt;
}

// Every theme path built in iconFile sits under this directory name.
QString themeName() { return QStringLiteral("breeze-dark"); }

std::optional<QString> iconFile(std::string_view symbol) {
    auto name = iconName(symbol);
    if (!name) return std::nullopt;
    // A leading ':' marks a bundled glyph: ":memorychip" becomes
    // ":/Velmora/Shell/symbols/memorychip.svg". The result is none when that resource is absent.
    if (name->starts_with(':')) {
        QString path = QStringLiteral(":/Velmora/Shell/symbols/") +
                       QString::fromUtf8(name->data() + 1, qsizetype(name->size() - 1)) + QStringLiteral(".svg");
        return QFile::exists(path) ? std::optional(path) : std::nullopt;
    }
    // Theme lookups hit the filesystem, so each icon name's outcome is stored here for the rest of
    // the run. The mutex lets concurrent image requests share the map.
    static std::mutex mutex;
    // Keys are views of kTable's string literals, which have static storage duration.
    static std::unordered_map<std::string_view, std::optional<QString>> found;
    std::lock_guard lock(mutex);
    if (auto it = found.find(*name); it != found.end()) return it->second;
    // The small sizes are the monochrome line drawings; an SVG scales to any size from there.
    const char* env = std::getenv("XDG_DATA_DIRS");
    const QStringList dataDirs = QString::fromLocal8Bit(env && *env ? env : "/usr/local/share:/usr/share").split(u':');
    // Search order is data directory first, then size 22, 16, 32, then context. For "edit-copy"
    // the first candidate is /usr/local/share/icons/breeze-dark/actions/22/edit-copy.svg.
    static const char* contexts[] = {"actions", "places", "devices", "status", "emblems", "preferences", "apps"};
    static const char* sizes[] = {"22", "16", "32"};
    const QString file = QString::fromUtf8(name->data(), qsizetype(name->size())) + QStringLiteral(".svg");
    std::optional<QString> result;
    for (const auto& dir : dataDirs) {
        for (const char* size : sizes)
            for (const char* context : contexts) {
                QString path = dir + QStringLiteral("/icons/") + themeName() + u'/' + QLatin1String(context) + u'/' +
                               QLatin1String(size) + u'/' + file;
                // Only the first existing path is kept. The outer loop stops after the first
                // directory that yields one, so earlier XDG directories take precedence.
                if (!result && QFile::exists(path)) result = path;
            }
        if (result) break;
    }
    // A miss is cached as nullopt too, so an icon that isn't installed is not searched for again
    // in this run.
    found.emplace(*name, result);
    return result;
}

QImage render(std::string_view symbol, int pixels, const QColor& tint) {
    // At least 1×1, so a zero or negative size still returns a valid, fully transparent image.
    QImage image(std::max(pixels, 1), std::max(pixels, 1), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    auto file = iconFile(symbol);
    // Unknown symbols, missing files and non-positive sizes all return the transparent square.
    if (!file || pixels <= 0) return image;
    QSvgRenderer svg(*file);
    // An unreadable or malformed SVG also leaves the square transparent.
    if (!svg.isValid()) return image;
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    svg.render(&painter, QRectF(0, 0, pixels, pixels));
    // SourceIn keeps the icon's coverage and replaces its colours with the tint, giving a
    // one-colour silhouette. The tint's own alpha scales that coverage.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(image.rect(), tint);
    return image;
}

// Image type: Qt calls requestImage and takes the QImage it returns.
ImageProvider::ImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}

QImage ImageProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize) {
    // id = "<symbol>/<hex colour>"; the colour may be missing (then white).
    const qsizetype slash = id.lastIndexOf(u'/');
    // The colour is whatever follows the last slash. For example, "trash/ff0000" gives symbol
    // "trash" tinted red, and plain "trash" keeps the white default.
    const QString symbol = slash < 0 ? id : id.left(slash);
    QColor tint(Qt::white);
    if (slash >= 0) {
        // QColor parses "#rrggbb" and "#aarrggbb". An empty or unparsable suffix, as in "trash/",
        // leaves the tint white.
        const QColor parsed(u'#' + id.mid(slash + 1));
        if (parsed.isValid()) tint = parsed;
    }
    // The larger requested side sets the square's size; with no valid requested size it is 32
    // pixels.
    const int pixels = requestedSize.isValid() ? std::max(requestedSize.width(), requestedSize.height()) : 32;
    QImage image = render(symbol.toStdString(), pixels, tint);
    // Qt reads the delivered image size back through this pointer when it is given.
    if (size) *size = image.size();
    return image;
}

} // namespace velmora::symbols
