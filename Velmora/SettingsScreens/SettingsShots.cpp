// Pictures of the settings window at each tab and of the permissions sheet in its states.
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>

#include "Velmora/App/Permissions.h"
#include "Velmora/App/Shots.h"
#include "Velmora/App/VelmoraApp.h"
#include "Velmora/Shell/UserDefaults.h"

using namespace velmora;

namespace {

bool settingsScene(ShotContext& ctx) {
    bool ok = true;
    auto& defaults = UserDefaults::standard();
    for (const char* tab : {"charts", "services", "about"}) {
        ctx.app.showSettings(QString::fromLatin1(tab));
        QQuickWindow* window = ctx.app.settingsWindow().window();
        if (!window) return false;
        const QString name = QString::fromLatin1(tab) == "services" ? "background" : QString::fromLatin1(tab);
        ok = ctx.save(window, "settings-" + name + ".png") && ok;
    }
    // The About tab scrolled to its end: the updates panel and the legal links.
    if (auto* scroll = ctx.app.settingsWindow().window()->findChild<QQuickItem*>(QStringLiteral("aboutScroll"))) {
        auto* flick = scroll->property("contentItem").value<QQuickItem*>();
        if (flick) flick->setProperty("contentY", flick->property("contentHeight").toReal() - flick->height());
        ok = ctx.save(ctx.app.settingsWindow().window(), "settings-about-updates.png") && ok;
    }

    // The sheet over the settings window: being set up, then with two grants lost since.
    ctx.app.showSettings(QStringLiteral("services"));
    QQuickWindow* window = ctx.app.settingsWindow().window();
    auto* sheet = window ? window->findChild<QQuickWindow*>(QStringLiteral("permissionsSheet")) : nullptr;
    if (!sheet) return false;
    defaults.set("debugMissingPermissions", nlohmann::json::array({"fullDisk", "accessibility"}));
    sheet->show();
    ok = ctx.save(sheet, "permissions-sheet.png") && ok;
    defaults.set("permissionsEverGranted", nlohmann::json::array({"fullDisk", "helper"}));
    ctx.app.appState().permissions().refresh();
    ok = ctx.save(sheet, "permissions-sheet-regressed.png") && ok;
    sheet->close();
    defaults.remove("debugMissingPermissions");
    defaults.remove("permissionsEverGranted");

    // The approval alert of the background-services switch, over the settings window.
    ctx.app.presentAlert({QStringLiteral("Velmora needs permission to run in the background"),
                          QStringLiteral("Allow Velmora in System Settings → General → Login Items & Extensions, and "
                                         "the drives set to auto-connect will mount again."),
                          {QStringLiteral("Open Login Items"), QStringLiteral("Later")}},
                         [](int) {});
    ctx.settle();
    for (QWindow* w : QGuiApplication::topLevelWindows())
        if (w->objectName() == "alert" && w->isVisible()) {
            auto* alert = qobject_cast<QQuickWindow*>(w);
            ok = alert && ctx.save(alert, "background-services-alert.png") && ok;
            w->close();
        }
    ctx.app.settingsWindow().close();
    ctx.settle();
    return ok;
}

static ShotScene scene("settings", settingsScene);

} // namespace
