// Pictures of the settings window at each tab and of the permissions sheet in its states.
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
    ctx.app.settingsWindow().close();
    ctx.settle();
    return ok;
}

static ShotScene scene("settings", settingsScene);

} // namespace
