#include <QFont>
#include <QGuiApplication>

#include "Velmora/App/VelmoraApp.h"

int main(int argc, char** argv) {
    QGuiApplication application(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("Velmora"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Velmora"));
    QGuiApplication::setDesktopFileName(QStringLiteral("us.orlent.Velmora"));
    QGuiApplication::setFont(QFont(QStringLiteral("Inter"), 13));

    velmora::VelmoraApp app;
    app.showMainWindow();
    return application.exec();
}
