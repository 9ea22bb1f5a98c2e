#include "tests/SystemScreens/ScreenFixture.h"

#include <QElapsedTimer>
#include <QThreadPool>
#include <QTest>

#include "Velmora/App/AppState.h"
#include "Velmora/Shell/UserDefaults.h"
#include "tests/App/AppFixture.h"

namespace velmora::test {

QStringList ScreenFixture::warnings;

namespace {
void collect(QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (isViewFault(type, text)) ScreenFixture::warnings << text;
}
} // namespace

void ScreenFixture::SetUp() {
    warnings.clear();
    previous_ = qInstallMessageHandler(collect);
}

void ScreenFixture::TearDown() {
    // Let running animations (scroll bars fading out) end before the window goes. A test that
    // closed the app itself left its window to go after the engine: no events may run for it.
    const bool open = app != nullptr;
    if (open) settle(600);
    app.reset();
    // Scans the app started may still run on the pool, over the test's home and root.
    QThreadPool::globalInstance()->waitForDone();
    if (open) settle(10);
    qInstallMessageHandler(previous_);
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join("\n").toStdString();
}

QQuickWindow* ScreenFixture::open(Destination section, std::function<void(VelmoraApp&)> beforeOpen,
                                  VelmoraApp::Services services) {
    UserDefaults::standard().set("onboardingComplete", true);
    // Nothing is granted in a test world: no permissions sheet over the screen.
    UserDefaults::standard().set("permissionsRemindSuppressed", true);
    // Services given here win over the fixture's own.
    if (!services.helper) services.helper = this->services.helper;
    if (!services.mountAgent) services.mountAgent = this->services.mountAgent;
    app = std::make_unique<VelmoraApp>(nullptr, std::move(services));
    if (beforeOpen) beforeOpen(*app);
    section_ = section;
    app->appState().setSelection(section);
    app->mainWindow().show();
    settle(60);
    return window();
}

QQuickItem* ScreenFixture::find(QQuickItem* root, const QString& name) {
    if (!root) return nullptr;
    if (root->objectName() == name) return root;
    for (QQuickItem* child : root->childItems())
        if (QQuickItem* found = find(child, name)) return found;
    return nullptr;
}

QList<QQuickItem*> ScreenFixture::findAll(QQuickItem* root, const QString& name) {
    QList<QQuickItem*> out;
    if (!root) return out;
    if (root->objectName() == name) out << root;
    for (QQuickItem* child : root->childItems()) out << findAll(child, name);
    return out;
}

QQuickItem* ScreenFixture::screen(Destination section) {
    return find(window()->contentItem(), "screen-" + QString::fromUtf8(rawValue(section).data()));
}

QList<QQuickItem*> ScreenFixture::visible(Destination section, const QString& name) {
    QList<QQuickItem*> out;
    for (QQuickItem* i : findAll(screen(section), name))
        if (i->isVisible()) out << i;
    return out;
}

QObject* ScreenFixture::popupObject(const QString& popupName) {
    // Popups belong to the screen that declares them; the loaded screen is the loader's item.
    QObject* loaded = screen(section_) ? screen(section_)->property("item").value<QObject*>() : nullptr;
    return loaded ? loaded->findChild<QObject*>(popupName) : nullptr;
}

QQuickItem* ScreenFixture::popupItem(const QString& popupName, const QString& name) {
    auto* popup = popupObject(popupName);
    auto* content = popup ? popup->property("contentItem").value<QQuickItem*>() : nullptr;
    return content ? find(content, name) : nullptr;
}

bool ScreenFixture::popupUp(const QString& popupName) {
    auto* popup = popupObject(popupName);
    if (!popup) ADD_FAILURE() << "no popup " << popupName.toStdString();
    return popup && popup->property("visible").toBool();
}

void ScreenFixture::click(QQuickItem* target) {
    ASSERT_TRUE(target);
    ASSERT_TRUE(target->isVisible());
    clickItem(window(), target);
}

bool ScreenFixture::waitFor(const std::function<bool()>& done, int ms) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) settle(20);
    return done();
}

} // namespace velmora::test
