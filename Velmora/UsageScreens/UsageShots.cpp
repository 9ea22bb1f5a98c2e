// Pictures of the usage screens, from real walks: a fixture tree on a small tmpfs volume (a
// plain folder when mounting is not allowed) and the machine's own root while it is measured.
#include <fcntl.h>
#include <filesystem>
#include <sys/mount.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>

#include "Velmora/App/Shots.h"
#include "Velmora/App/VelmoraApp.h"
#include "Velmora/Shell/UserDefaults.h"
#include "Velmora/UsageScreens/DiskUsageScreen.h"
#include "Velmora/UsageScreens/MemoryUsageScreen.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// Fills the file in 64 KiB blocks and creates its parent folders first. When the open fails,
// nothing is written; a short write stops the loop and leaves a shorter file.
void writeBytes(const fs::path& p, size_t size) {
    fs::create_directories(p.parent_path());
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::string block(64 * 1024, 'v');
    for (size_t left = size; left > 0;) {
        const size_t n = std::min(left, block.size());
        if (::write(fd, block.data(), n) != ssize_t(n)) break;
        left -= n;
    }
    ::close(fd);
}

// A small home-like tree: a few large folders, a folder of many small files and loose files.
void makeFixture(const fs::path& root) {
    constexpr size_t MB = 1000 * 1000;
    writeBytes(root / "Photos/2024/trip.raw", 9 * MB);
    writeBytes(root / "Photos/2023/party.raw", 5 * MB);
    writeBytes(root / "Documents/Reports/q3.pdf", 4 * MB);
    writeBytes(root / "Documents/Notes/todo.txt", 300 * 1000);
    writeBytes(root / "Music/album.flac", 6 * MB);
    writeBytes(root / "Videos/clip.mp4", 3 * MB);
    for (int i = 0; i < 120; ++i) writeBytes(root / ("Projects/src/file" + std::to_string(i) + ".cpp"), 12 * 1000);
    writeBytes(root / "Downloads/installer.deb", 2 * MB);
    writeBytes(root / "Archive.zip", 1500 * 1000);
}

QQuickItem* findItem(QQuickItem* root, const QString& name) {
    // A depth-first search by objectName that returns the first match, the root included.
    if (root->objectName() == name) return root;
    for (QQuickItem* c : root->childItems())
        if (QQuickItem* f = findItem(c, name)) return f;
    return nullptr;
}

template <class F>
bool waitFor(ShotContext& ctx, F done, int ms = 30000) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms) return false;
        ctx.settle(30);
    }
    return true;
}

template <class T>
T* screenModel(QQuickWindow* w, const char* section) {
    // Each screen is reached through its loader item, named screen-<section>. The loaded item
    // exposes the screen's state as its model property.
    QQuickItem* loader = findItem(w->contentItem(), QStringLiteral("screen-") + section);
    auto* item = loader ? loader->property("item").value<QQuickItem*>() : nullptr;
    return item ? item->property("model").value<T*>() : nullptr;
}

bool diskShots(ShotContext& ctx) {
    QTemporaryDir base;
    const fs::path mountPoint = fs::path(base.path().toStdString()) / "Fixture";
    fs::create_directories(mountPoint);
    // Mounting usually needs privilege. When it fails, the fixture is written into the plain
    // folder, and no unmount follows later.
    const bool mounted = ::mount("velmora-fixture", mountPoint.c_str(), "tmpfs", 0, "size=64m,mode=0755") == 0;
    makeFixture(mountPoint);
    bool ok = true;
    {
        QQuickWindow* w = ctx.openMainWindow();
        if (!w) return false;
        ctx.app.appState().navigate(QStringLiteral("diskUsage"));
        ctx.settle();
        auto* disk = screenModel<DiskUsageScreen>(w, "diskUsage");
        if (!disk) {
            std::fprintf(stderr, "usage shots: no Disk Usage screen\n");
            ctx.closeMainWindow();
            // MNT_DETACH lets the unmount go through even while something still uses the volume.
            if (mounted) umount2(mountPoint.c_str(), MNT_DETACH);
            return false;
        }
        // The machine's own root, while its walk runs.
        waitFor(
            ctx, [&] { return disk->hasCapacity(); }, 10000);
        // Soon enough that the walk is still running on a machine whose folders are all cached.
        ctx.settle(250);
        ok = ctx.save(w, "disk-usage-measuring.png") && ok;

        // The shots after this need the fixture's walk to be done. The wait allows the default 30
        // s for the root to finish and for measuring to stop.
        disk->selectVolume(QString::fromStdString(mountPoint.string()));
        waitFor(ctx, [&] { return disk->explorer() && disk->explorer()->didFinishRoot() && !disk->measuring(); });
        // The drive menu, open over the volume's top level.
        if (QQuickItem* picker = findItem(w->contentItem(), QStringLiteral("drivePicker")))
            if (QObject* menu = picker->findChild<QObject*>(QStringLiteral("driveMenu"))) {
                // Menus are opened through their QML open method and given 600 ms before the
                // picture is taken.
                QMetaObject::invokeMethod(menu, "open");
                ctx.settle(600);
                ok = ctx.save(w, "disk-usage-drives.png") && ok;
                QMetaObject::invokeMethod(menu, "close");
                ctx.settle(300);
            }
        disk->browser()->navigate({"Used"});
        ctx.settle(400);
        ok = ctx.save(w, "disk-usage-honeycomb.png") && ok;
        // The chart style is a user default that the views follow. Each switch to the rail is set
        // back to honeycomb so that later shots show the honeycomb.
        UserDefaults::standard().set("chartStyle", "pulseRail");
        ctx.settle(300);
        ok = ctx.save(w, "disk-usage-rail.png") && ok;
        UserDefaults::standard().set("chartStyle", "honeycomb");
        disk->browser()->setMode("list");
        // Selecting Photos fills the inspector in the list shot.
        disk->browser()->select("Photos");
        ctx.settle(300);
        ok = ctx.save(w, "disk-usage-list.png") && ok;
        // A row's right-click menu.
        if (QQuickItem* row = findItem(w->contentItem(), QStringLiteral("listRow-Music")))
            if (QObject* menu = row->findChild<QObject*>(QStringLiteral("rowMenu"))) {
                // The menu is placed at a fixed offset inside the row before it is opened.
                menu->setProperty("x", 120);
                menu->setProperty("y", 24);
                QMetaObject::invokeMethod(menu, "open");
                ctx.settle(600);
                ok = ctx.save(w, "disk-usage-row-menu.png") && ok;
                QMetaObject::invokeMethod(menu, "close");
                ctx.settle(300);
            }
        // The browser goes back to field mode before the memory screen is shown.
        disk->browser()->setMode("field");

        ctx.app.appState().navigate(QStringLiteral("memoryUsage"));
        auto* memory = screenModel<MemoryUsageScreen>(w, "memoryUsage");
        if (memory) {
            waitFor(
                ctx, [&] { return memory->hasSample(); }, 10000);
            ctx.settle(300);
            ok = ctx.save(w, "memory-usage.png") && ok;
            // The rail look with a history of real samples.
            for (int i = 0; i < 6; ++i) {
                // Each call starts one more background sample, and the short settle lets it be
                // applied, so the rail has several points of history.
                memory->sample();
                ctx.settle(60);
            }
            UserDefaults::standard().set("chartStyle", "pulseRail");
            ctx.settle(300);
            ok = ctx.save(w, "memory-usage-rail.png") && ok;
            UserDefaults::standard().set("chartStyle", "honeycomb");
        }
        ctx.closeMainWindow();
    }
    // The unmount happens only when the mount succeeded. QTemporaryDir removes the base folder
    // when it goes out of scope.
    if (mounted) umount2(mountPoint.c_str(), MNT_DETACH);
    return ok;
}

// One of the module's parts alone in a window of its own.
bool partShot(ShotContext& ctx, const char* file, QSize size, const QString& png) {
    // The part is loaded from the resources with the app state as its only initial property.
    QQmlComponent component(&ctx.app.engine(), QUrl(QStringLiteral("qrc:/Velmora/UsageScreens/") + file));
    std::unique_ptr<QObject> object(
        component.createWithInitialProperties({{"appState", QVariant::fromValue(&ctx.app.appState())}}));
    auto* item = qobject_cast<QQuickItem*>(object.get());
    // A part that fails to load reports the component's errors and produces no picture.
    if (!item) {
        std::fprintf(stderr, "usage shots: %s: %s\n", file, qPrintable(component.errorString()));
        return false;
    }
    QQuickWindow window;
    window.setColor(QColor(0x1c, 0x1d, 0x21));
    window.resize(size);
    item->setParentItem(window.contentItem());
    // The part sits with a 20 px margin on every side of the window.
    item->setPosition({20, 20});
    item->setWidth(size.width() - 40);
    item->setHeight(size.height() - 40);
    window.show();
    ctx.settle(1500);
    return ctx.save(&window, png);
}

bool partShots(ShotContext& ctx) {
    // The dashboard is made the current screen before either part is built.
    ctx.app.appState().navigate(QStringLiteral("dashboard"));
    bool ok = partShot(ctx, "ChartSettingsPane.qml", {720, 420}, "settings-charts.png");
    ok = partShot(ctx, "DashboardUsageCards.qml", {900, 330}, "dashboard-usage-cards.png") && ok;
    return ok;
}

// Each scene is registered under its name when static objects are initialised.
static ShotScene disk("usage-disk", diskShots);
static ShotScene parts("usage-parts", partShots);

} // namespace
} // namespace velmora
