/*
 * Builds the widgets application, names it and sets its font. It then makes the app, decides
 * whether closing windows quits, shows the main window and runs the event loop. When onFirstFrame
 * is given, each opened main window gets a hook that calls it once, on that window's first swapped
 * frame.
 */
#include "Velmora/App/Main.h"

#include <QFont>
#include <QApplication>
#include <QQuickWindow>

#include "Velmora/App/VelmoraApp.h"

namespace velmora {

int velmoraMain(int argc, char** argv, std::function<void(QQuickWindow*)> onFirstFrame) {
    // A widgets application, for the system tray's menu.
    QApplication application(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("Velmora"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Velmora"));
    QGuiApplication::setDesktopFileName(QStringLiteral("us.orlent.Velmora"));
    QGuiApplication::setFont(QFont(QStringLiteral("Inter"), 13));

    VelmoraApp app;
    // Closing the last window leaves the app running while its tray item is there.
    QApplication::setQuitOnLastWindowClosed(!app.delegate().hasTray());
    if (onFirstFrame) {
        QObject::connect(&app.mainWindow(), &MainWindowHost::windowOpened, &app, [&app, onFirstFrame] {
            QQuickWindow* window = app.mainWindow().window();
            // Each window gets its own flag; std::exchange returns the old value, so only the
            // first swap passes.
            auto once = std::make_shared<bool>(false);
            QObject::connect(
                window, &QQuickWindow::frameSwapped, window,
                [window, once, onFirstFrame] {
                    if (std::exchange(*once, true)) return;
                    onFirstFrame(window);
                },
                Qt::DirectConnection);
        });
    }
    app.showMainWindow();
    return application.exec();
}

} // namespace velmora
