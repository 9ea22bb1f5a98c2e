/*
 * Drives the real main window for a test. SetUp installs a message handler that keeps only the
 * warnings `isViewFault` accepts. `open` sets the user defaults, builds the app and waits for its
 * first inventory scan. `item`, `items`, `text` and `click` then look items up by object name in
 * the visible item tree. TearDown destroys the app before putting the previous handler back, so
 * warnings raised while the QML is torn down are still collected, and the test fails if any were
 * collected.
 */
#include "tests/Cleaners/ScreenDriver.h"

#include <QElapsedTimer>
#include <QQuickWindow>
#include <QTest>

#include "Velmora/App/AppState.h"
#include "Velmora/App/VelmoraApp.h"
#include "Velmora/Inventory/AppInventory.h"
#include "Velmora/Shell/UserDefaults.h"
#include "tests/App/AppFixture.h"
#include "tests/support/ViewFault.h"

namespace velmora::test {

namespace {
// Shared by every test in the process; SetUp clears it so each test reports only its own warnings.
QStringList warnings;
QtMessageHandler previous = nullptr;
void collect(QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (isViewFault(type, text)) warnings << text;
}
// Every section's screen stays loaded; the ones not shown are only transparent, so an item
// below a transparent one is not on screen either.
void findAll(QQuickItem* root, const QString& name, std::vector<QQuickItem*>& out) {
    // A hidden or fully transparent item prunes its whole subtree. The walk is depth-first with a
    // parent before its children, so `item` returns the first match in tree order.
    if (!root || !root->isVisible() || root->opacity() == 0) return;
    if (root->objectName() == name) out.push_back(root);
    for (QQuickItem* child : root->childItems()) findAll(child, name, out);
}
} // namespace

void ScreenDriver::SetUp() {
    warnings.clear();
    previous = qInstallMessageHandler(collect);
}

// The app is destroyed and events are settled while `collect` is still installed, so warnings
// raised during teardown also fail the test.
void ScreenDriver::TearDown() {
    app.reset();
    settle(10);
    qInstallMessageHandler(previous);
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join("\n").toStdString();
}

// These defaults skip onboarding and the permissions reminder and choose the section the window
// opens on. The result of `waitUntil` is not checked, so a scan that never ends only costs the 30
// s timeout.
void ScreenDriver::open(const char* page) {
    UserDefaults::standard().set("onboardingComplete", true);
    UserDefaults::standard().set("permissionsRemindSuppressed", true);
    UserDefaults::standard().set("debugStartPage", std::string(page));
    app = std::make_unique<VelmoraApp>();
    app->mainWindow().show();
    auto& inventory = app->appState().inventory();
    waitUntil([&] { return inventory.lastScan().has_value() && !inventory.isLoading(); });
    settle(30);
}

QQuickWindow* ScreenDriver::window() { return app->mainWindow().window(); }

QQuickItem* ScreenDriver::screen(const QString& section) {
    auto* loader = item("screen-" + section);
    // The section's loader holds the screen as its first child; this gives null if the loader is
    // not visible.
    return loader ? loader->childItems().value(0) : nullptr;
}

std::vector<QQuickItem*> ScreenDriver::items(const QString& name) {
    std::vector<QQuickItem*> out;
    findAll(window()->contentItem(), name, out);
    return out;
}

QQuickItem* ScreenDriver::item(const QString& name) {
    auto all = items(name);
    return all.empty() ? nullptr : all.front();
}

void ScreenDriver::click(QQuickItem* target) {
    ASSERT_TRUE(target);
    waitForLayout(window());
    QPointF at = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    // A failed ASSERT here only returns from `click`; the rest of the test goes on and reports its
    // own failures.
    ASSERT_TRUE(window()->contentItem()->contains(at)) << target->objectName().toStdString() << " is off screen";
    clickItem(window(), target);
}

QString ScreenDriver::text(const QString& name) {
    auto* i = item(name);
    // The placeholder makes a missing item fail an EXPECT_EQ with its name, instead of comparing
    // to an empty string.
    return i ? i->property("text").toString() : QString("<missing " + name + ">");
}

bool ScreenDriver::waitUntil(const std::function<bool()>& done, int ms) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

} // namespace velmora::test
