// Pictures of the dashboard, Smart Scan, Empty Trash and Leftovers for velmora-shots, over a
// small home with junk of every kind.
#include <atomic>
#include <thread>

#include <QCoreApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QCoro/QCoroTask>

#include "Velmora/App/AppState.h"
#include "Velmora/App/Shots.h"
#include "Velmora/App/VelmoraApp.h"
#include "Velmora/Core/AuditLog.h"
#include "Velmora/Scan/DashboardModel.h"
#include "Velmora/Scan/ScanSession.h"
#include "Velmora/Scan/ScanStarter.h"
#include "Velmora/Services/HelperManager.h"
#include "Velmora/Trash/Trasher.h"
#include "platform/FileOps.h"
#include "platform/Places.h"

using namespace velmora;

namespace {

// Writes a file of size bytes, all 'x', so the scanners find entries of known sizes.
void put(const std::string& path, size_t size) { ShotContext::put(path, std::string(size, 'x')); }

// Fills real locations under the home directory (caches, logs, saved state, application support
// and dot folders) so that every kind of scan group has entries.
void makeJunk() {
    const std::string home = places::realHomeDirectory(), lib = home + "/Library";
    put(lib + "/Caches/com.editorco.Editor/Cache.db", 9'800'000);
    put(lib + "/Caches/net.player.Player/fsCachedData/a", 3'500'000);
    put(lib + "/Caches/com.apple.QuickLook.thumbnailcache/index.sqlite", 3'100'000);
    put(lib + "/Logs/Editor/editor.log", 2'400'000);
    put(lib + "/Logs/DiagnosticReports/Editor-2024-05-01-101500.ips", 64'000);
    put(lib + "/Logs/DiagnosticReports/Player-2024-05-02-090100.ips", 48'000);
    put(lib + "/Saved Application State/com.editorco.Editor.savedState/windows.plist", 120'000);
    put(lib + "/Application Support/com.goneware.Tool/library.db", 4'100'000);
    put(lib + "/Caches/com.goneware.Tool/c", 900'000);
    put(lib + "/Application Support/Mystery Maker/data", 700'000);
    put(home + "/.cache/fontconfig/cache-7", 1'300'000);
    put(home + "/.cache/pip/http/a", 6'200'000);
    put(home + "/.cache/thumbnails/normal/a.png", 800'000);
    put(home + "/.local/state/editor/editor.log", 350'000);
}

bool run(ShotContext& ctx) {
    makeJunk();
    // Something in the Trash, so the card shows its size.
    put(places::realHomeDirectory() + "/Documents/old-report.pdf", 7'400'000);
    // The file is moved to the Trash before the window opens, so the dashboard's trash card has a
    // size to show.
    trashItem(places::realHomeDirectory() + "/Documents/old-report.pdf");

    QQuickWindow* window = ctx.openMainWindow();
    if (!window) return false;
    AppState& state = ctx.app.appState();
    state.setSelection(Destination::dashboard);
    QObject* dashboard = ShotContext::screenOf(window, "dashboard");
    // The session and model are read from the dashboard screen's QML properties; if either is
    // missing, the scene fails.
    auto* session = dashboard ? qvariant_cast<ScanSession*>(dashboard->property("session")) : nullptr;
    auto* model = dashboard ? qvariant_cast<DashboardModel*>(dashboard->property("model")) : nullptr;
    if (!session || !model) return false;
    // Waits until the stats have refreshed once and the trash size is known, so the picture shows
    // real figures.
    ShotContext::waitFor([&] { return model->statsRefreshes() > 0 && model->trashKnown(); });
    // ok is combined with &=, so one failed save fails the scene while the later pictures are
    // still taken.
    bool ok = ctx.save(window, "dashboard.png");

    // The Empty Trash confirmation over the dashboard.
    if (auto* dialog = dashboard->findChild<QObject*>("emptyTrashDialog")) {
        // The dialog is found by object name; without it, these two pictures are skipped.
        QMetaObject::invokeMethod(dialog, "open");
        ctx.settle(300);
        ok &= ctx.save(window, "empty-trash-confirm.png");
        QMetaObject::invokeMethod(dialog, "close");
        ctx.settle(200);
    }

    // Scanning: a scan that holds still while the picture is taken.
    std::atomic<bool> release{false};
    // The scanner loops until release is set, adding to the shared pulse every 10 ms, and then
    // returns no groups. Example: the per-step count runs 40 + (i*37)%90, so i=3 adds 61.
    session->start("Scanning your Mac\u2026", ScanSession::AutoSelect::safe, [&release] {
        ScanPulse::shared().add(12'000, 960'000'000);
        ScanPulse::shared().setLocation("Caches");
        for (int i = 0; !release; ++i) {
            ScanPulse::shared().add(40 + (i * 37) % 90, 2'100'000);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::vector<ScanGroup>{};
    });
    ctx.settle(1400);
    ok &= ctx.save(window, "smart-scan-scanning.png");
    // release must be set before reset: reset's cancel waits for the scanner, and this loop leaves
    // only on release, not on the token.
    release = true;
    session->reset();

    ScanStarter starter;
    starter.startSmartScan(session, &state);
    // Polls until the real Smart Scan has results.
    ShotContext::waitFor([&] { return session->phaseName() == "results"; });
    ctx.settle(300);
    ok &= ctx.save(window, "smart-scan-results.png");
    // The chart opened on the largest group, its items ticked and not.
    QQuickItem* chart = ShotContext::findItem(window->contentItem(), "smartScanBrowser");
    auto* browser = chart ? qvariant_cast<QObject*>(chart->property("browser")) : nullptr;
    if (!browser || session->groups().empty()) return false;
    // Opens the chart on the first group's title.
    QMetaObject::invokeMethod(browser, "open", Q_ARG(QString, QString::fromStdString(session->groups()[0].title)));
    ctx.settle(300);
    ok &= ctx.save(window, "smart-scan-chart-group.png");
    QMetaObject::invokeMethod(browser, "navigate", Q_ARG(QStringList, QStringList{}));
    // Blocks until the clean has trashed the items that the safe auto-select ticked among the
    // files made above.
    QCoro::waitFor(session->clean(state.audit(), &state.helper()));
    ok &= ctx.save(window, "smart-scan-done.png");
    session->reset();

    state.setSelection(Destination::leftovers);
    QObject* leftovers = ShotContext::screenOf(window, "leftovers");
    // The leftovers session is a named child of its screen and is not a screen property.
    auto* leftoverSession = leftovers ? leftovers->findChild<ScanSession*>("leftoversSession") : nullptr;
    if (!leftoverSession) return false;
    starter.startLeftovers(leftoverSession, &state);
    ShotContext::waitFor([&] { return leftoverSession->phaseName() == "results"; });
    ok &= ctx.save(window, "leftovers-results.png");
    leftoverSession->reset();
    // The dashboard is selected again before the window closes.
    state.setSelection(Destination::dashboard);
    ctx.closeMainWindow();
    return ok;
}

} // namespace

// Registers the scene under "scan" during static initialization.
static ShotScene scene("scan", run);
