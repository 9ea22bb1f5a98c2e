#pragma once
// The main window opened on one section, pressed with synthetic clicks, for the system screens.
#include <functional>
#include <memory>

#include <QQuickItem>
#include <QQuickWindow>
#include <QStringList>
#include <gtest/gtest.h>

#include "Velmora/App/VelmoraApp.h"
#include "Velmora/Shell/Destination.h"

namespace velmora::test {

class ScreenFixture : public ::testing::Test {
public:
    static QStringList warnings;

protected:
    void SetUp() override;
    void TearDown() override;

    // Makes the app on `services` (after `beforeOpen` ran on it) and opens its window on `section`.
    QQuickWindow* open(Destination section, std::function<void(VelmoraApp&)> beforeOpen = {},
                       VelmoraApp::Services services = {});
    QQuickWindow* window() { return app->mainWindow().window(); }
    // The screen item of the section (the loader's item).
    QQuickItem* screen(Destination section);
    static QQuickItem* find(QQuickItem* root, const QString& name);
    static QList<QQuickItem*> findAll(QQuickItem* root, const QString& name);
    // Visible items of that name in the screen.
    QList<QQuickItem*> visible(Destination section, const QString& name);
    // A popup's content item (popups live in the window's overlay).
    QQuickItem* popupItem(const QString& popupName, const QString& name);
    bool popupUp(const QString& popupName);
    QObject* popupObject(const QString& popupName);
    void click(QQuickItem* target);
    // Processes events until `done` holds or `ms` passed; answers `done()`.
    static bool waitFor(const std::function<bool()>& done, int ms = 20000);

    std::unique_ptr<VelmoraApp> app;
    // How the app opened by open() reaches its services; none: the installed ones.
    VelmoraApp::Services services;

private:
    QtMessageHandler previous_ = nullptr;
    Destination section_ = Destination::dashboard;
};

} // namespace velmora::test
