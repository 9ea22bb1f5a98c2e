// velmora-shots OUTDIR: renders the main window at every section, the welcome screen and the
// component gallery to PNG files, headless, with fixture data in a throw-away home.
#include <csignal>
#include <execinfo.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>

#include <QDir>
#include <QElapsedTimer>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>

#include "Velmora/App/Shots.h"
#include "Velmora/App/SidebarCounts.h"
#include "Velmora/App/VelmoraApp.h"
#include "Velmora/Shell/UserDefaults.h"
#include "platform/FileOps.h"
#include "platform/Places.h"

using namespace velmora;

namespace {

// Waits by time, not by condition: events run in slices of at most 20 ms until `ms` have passed.
void settle(int ms = 120) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// Grabs twice and keeps the second image. A null image or a failed write answers false with a
// message on standard error; a success prints the path.
bool save(QQuickWindow* window, const QString& path) {
    settle();
    // Each grab runs one layout pass; a layout whose wrapped text changes its own height needs a
    // second one before it stands still, as it would after a frame or two on screen.
    window->grabWindow();
    settle(20);
    QImage image = window->grabWindow();
    if (image.isNull() || !image.save(path)) {
        std::fprintf(stderr, "velmora-shots: could not write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

// A function-local static exists from its first use, so ShotScene objects built during the static
// initialisation of other files can register in any order. The map keeps the names sorted.
std::map<std::string, ShotSceneFunction>& scenes() {
    static std::map<std::string, ShotSceneFunction> all;
    return all;
}

} // namespace

namespace velmora {

// A second scene with the same name replaces the first.
ShotScene::ShotScene(const char* name, ShotSceneFunction run) { scenes()[name] = run; }

void ShotContext::settle(int ms) const { ::settle(ms); }

bool ShotContext::save(QQuickWindow* window, const QString& name) const { return ::save(window, outDir + "/" + name); }

QQuickWindow* ShotContext::openMainWindow() const { return app.mainWindow().openQuietly(); }

void ShotContext::closeMainWindow() const {
    app.mainWindow().close();
    ::settle();
}

// Null when the window is null, when no item has that name, or when the loader holds no item. For
// "maintenance" it looks for "screen-maintenance".
QObject* ShotContext::screenOf(QQuickWindow* window, const QString& section) {
    // Screens are the items of the window's loaders, named "screen-<section>".
    QQuickItem* loader = window ? findItem(window->contentItem(), "screen-" + section) : nullptr;
    return loader ? loader->property("item").value<QObject*>() : nullptr;
}

// Only visual children (childItems) are searched, not other child objects.
QQuickItem* ShotContext::findItem(QQuickItem* root, const QString& name) {
    if (!root) return nullptr;
    if (root->objectName() == name) return root;
    for (QQuickItem* child : root->childItems())
        if (QQuickItem* found = findItem(child, name)) return found;
    return nullptr;
}

// Checks `done` again after the loop, so the answer reflects the end state even after a timeout.
bool ShotContext::waitFor(const std::function<bool()>& done, int ms) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

void ShotContext::put(const std::string& path, const std::string& content) {
    fileops::createDirectories(places::parentPath(path));
    fileops::writeFileAtomically(path, content);
}

bool ShotContext::putIcon(const std::string& path, const char* color, const QString& letter) {
    QImage image(256, 256, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        const QColor base(color);
        // A vertical gradient runs across the tile, lighter by factor 135 at the top and darker by
        // factor 115 at the bottom.
        QLinearGradient fill(0, 16, 0, 240);
        fill.setColorAt(0, base.lighter(135));
        fill.setColorAt(1, base.darker(115));
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        p.drawRoundedRect(QRectF(16, 16, 224, 224), 52, 52);
        QFont font;
        font.setPixelSize(132);
        font.setBold(true);
        p.setFont(font);
        p.setPen(Qt::white);
        p.drawText(QRectF(16, 16, 224, 224), Qt::AlignCenter, letter);
    }
    fileops::createDirectories(places::parentPath(path));
    const QString file = QString::fromStdString(path);
    // A ".icns" path uses Qt's icns writer; any other path is written as PNG.
    return image.save(file, file.endsWith(".icns") ? "icns" : "png");
}

// A crash leaves its stack on standard error, for the log of the run that met it.
void reportCrash(int signal) {
    void* frames[64];
    const int n = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
    // Restoring the default action and raising the signal again ends the process as the signal
    // would have, instead of returning into the failing code.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

} // namespace velmora

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: velmora-shots OUTDIR\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0); // each picture's line as it is saved
    for (int s : {SIGSEGV, SIGBUS, SIGABRT, SIGILL, SIGFPE}) std::signal(s, velmora::reportCrash);
    // A platform the caller set is kept; otherwise rendering is offscreen and needs no display.
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // These variables are set before the application objects exist, so those objects use the
    // temporary home. That folder is deleted when main returns.
    QTemporaryDir home;
    setenv("VELMORA_HOME", qPrintable(home.path()), 1);
    setenv("VELMORA_SYSTEM_ROOT", qPrintable(home.path() + "/root"), 1);

    QGuiApplication application(argc, argv);
    QGuiApplication::setFont(QFont(QStringLiteral("Inter"), 13));
    const QString out = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(out);

    // Onboarding counts as done for the section pictures; the welcome picture turns it off again.
    UserDefaults::standard().set("onboardingComplete", true);
    VelmoraApp app;
    // 1234 gives a wide badge and 0 gives a section that shows none.
    app.appState().counts().setCounts({{Destination::browsers, 3},
                                       {Destination::chats, 2},
                                       {Destination::loginItems, 27},
                                       {Destination::duplicates, 1234},
                                       {Destination::leftovers, 0}});
    bool ok = true;

    // Every section, selected in turn.
    QQuickWindow* window = app.mainWindow().openQuietly();
    if (!window) return 1;
    for (Destination d : allDestinations) {
        app.appState().setSelection(d);
        // ok &= lets the loop go on after a failure, so each section is still tried.
        ok &= save(window, out + "/section-" + QString::fromUtf8(rawValue(d).data()) + ".png");
    }
    app.mainWindow().close();
    settle();

    // The first run: the welcome sheet over the dashboard.
    UserDefaults::standard().set("onboardingComplete", false);
    app.appState().setSelection(Destination::dashboard);
    window = app.mainWindow().openQuietly();
    // A quietly opened window skips its start-up step, so shown() is called by hand to bring up
    // the welcome sheet.
    app.mainWindow().controller()->shown();
    ok &= save(window, out + "/welcome.png");
    app.mainWindow().close();
    settle();

    // The component gallery, with one information hint open.
    QQmlComponent gallery(&app.engine(), QUrl(QStringLiteral("qrc:/Velmora/Shell/ComponentGallery.qml")));
    // item is null when the component fails to build or its root is not an item; the component's
    // errors are printed.
    std::unique_ptr<QObject> content(gallery.create());
    auto* item = qobject_cast<QQuickItem*>(content.get());
    if (!item) {
        std::fprintf(stderr, "velmora-shots: %s\n", qPrintable(gallery.errorString()));
        return 1;
    }
    QQuickWindow galleryWindow;
    galleryWindow.resize(int(item->width()), int(item->height()));
    item->setParentItem(galleryWindow.contentItem());
    galleryWindow.show();
    // Without an "openHint" object the picture is taken with no hint open, and that is not counted
    // as a failure.
    if (auto* hint = item->findChild<QObject*>(QStringLiteral("openHint"))) hint->setProperty("showing", true);
    ok &= save(&galleryWindow, out + "/gallery.png");
    galleryWindow.hide();

    // The screens' own pictures.
    ShotContext context{app, out};
    // Scenes run in name order; a failing one is reported and the rest still run.
    for (const auto& [name, run] : scenes()) {
        if (!run(context)) {
            std::fprintf(stderr, "velmora-shots: scene %s failed\n", name.c_str());
            ok = false;
        }
    }
    return ok ? 0 : 1;
}
