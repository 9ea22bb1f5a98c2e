/*
 * Checks the symbol table against the shell's QML and its SVG drawings. Every name the QML uses,
 * plus each destination's image, must resolve to an icon. Every SVG in the symbols folder must be
 * named by exactly one table row. Every row must render as a line drawing in the requested tint.
 * opaquePixels is the shared measure: how much of an image is drawn at all.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include "Velmora/Shell/Destination.h"
#include "Velmora/Shell/Symbols.h"

using namespace velmora;

namespace {
// Counts pixels with any alpha above zero, so even faint antialiased edges count.
int opaquePixels(const QImage& image) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) n += qAlpha(image.pixel(x, y)) > 0;
    return n;
}
} // namespace

TEST(Symbols, EverySymbolTheShellNamesIsInTheTable) {
    // Symbols named in the shell's QML: `symbol: "…"`, `icon: "…"` and `system: "…"`, in bindings
    // and list elements alike.
    const QRegularExpression named(R"re(\b(?:symbol|icon|system)\s*:\s*"([^"]+)")re");
    std::set<std::string> used;
    for (QDirIterator it(":/Velmora/Shell", {"*.qml"}, QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
        QFile file(it.next());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << file.fileName().toStdString();
        const QString text = QString::fromUtf8(file.readAll());
        for (auto m = named.globalMatch(text); m.hasNext();) used.insert(m.next().captured(1).toStdString());
    }
    // A floor on the count catches a regular expression that silently matches nothing.
    EXPECT_GE(used.size(), 10u); // the welcome sheet alone names five
    // Destinations name their images in C++ rather than QML, so those images are added to the set
    // by hand.
    for (auto d : allDestinations) used.insert(std::string(systemImage(d)));
    for (const auto& s : used) EXPECT_TRUE(symbols::iconName(s).has_value()) << s;
}

TEST(Symbols, EveryDrawingOfTheAppStandsForASymbol) {
    // A glyph drawn for the app that no row names would be dead weight, or a row's typo.
    std::set<std::string> named;
    for (const auto& row : symbols::table())
        if (row.icon.starts_with(':')) named.insert(std::string(row.icon.substr(1)));
    int files = 0;
    for (QDirIterator it(":/Velmora/Shell/symbols", {"*.svg"}, QDir::Files); it.hasNext();) {
        const QString name = QFileInfo(it.next()).completeBaseName();
        ++files;
        EXPECT_TRUE(named.count(name.toStdString())) << name.toStdString() << ".svg is named by no row";
    }
    // Each file already matched a name. Equal counts then mean no named drawing lacks a file,
    // since `named` holds no duplicates.
    EXPECT_EQ(size_t(files), named.size());
}

TEST(Symbols, EveryTableRowFindsItsIconAndDrawsIt) {
    std::set<std::string_view> seen;
    for (const auto& row : symbols::table()) {
        EXPECT_TRUE(seen.insert(row.symbol).second) << "listed twice: " << row.symbol;
        auto file = symbols::iconFile(row.symbol);
        ASSERT_TRUE(file.has_value()) << row.symbol << " → " << row.icon << " is not installed";
        QImage image = symbols::render(row.symbol, 32, Qt::red);
        int drawn = opaquePixels(image);
        // A line drawing: something is drawn, and not a filled square.
        EXPECT_GT(drawn, 20) << row.symbol;
        // The upper bound is 768 of the 1024 pixels in a 32×32 image; more than that suggests a
        // filled shape.
        EXPECT_LT(drawn, 32 * 32 * 3 / 4) << row.symbol;
    }
}

TEST(Symbols, DrawnInTheTintOnly) {
    // The tint is (88, 174, 232), and drawn pixels must carry its red and blue within 2.
    QImage image = symbols::render("trash", 24, QColor(88, 174, 232));
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            QColor c = image.pixelColor(x, y);
            // Only pixels more than half opaque are checked, because blending at the edges can
            // shift the channels.
            if (c.alpha() > 128) {
                EXPECT_NEAR(c.red(), 88, 2);
                EXPECT_NEAR(c.blue(), 232, 2);
            }
        }
}

TEST(Symbols, UnknownSymbolDrawsNothing) {
    EXPECT_FALSE(symbols::iconName("no.such.symbol"));
    EXPECT_EQ(opaquePixels(symbols::render("no.such.symbol", 16, Qt::white)), 0);
}

TEST(Symbols, ImageProviderReadsSymbolAndColour) {
    symbols::ImageProvider provider;
    QSize size;
    // The id carries the symbol and a hex colour after the slash: 58, ae and e8 are 88, 174 and
    // 232. The requested 20×20 size comes back through `size`.
    QImage image = provider.requestImage("power/58aee8", &size, QSize(20, 20));
    EXPECT_EQ(size, QSize(20, 20));
    // Starts fully transparent and keeps the most opaque pixel, whose colour should be the tint.
    QColor strongest(0, 0, 0, 0);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixelColor(x, y).alpha() > strongest.alpha()) strongest = image.pixelColor(x, y);
    ASSERT_GT(strongest.alpha(), 128);
    EXPECT_NEAR(strongest.red(), 88, 2);
    EXPECT_NEAR(strongest.green(), 174, 2);
    EXPECT_NEAR(strongest.blue(), 232, 2);
}
