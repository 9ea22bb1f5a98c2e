#pragma once
#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include <QQuickItem>
#include <QString>

#include "tests/Inventory/MacFixture.h"

namespace velmora {
class VelmoraApp;
}
class QQuickWindow;

namespace velmora::test {

// The main window over a macOS-like home, opened on one section, with clicks and look-ups by
// object name (items on screen only; sheets included). Fails the test on any QML warning.
class ScreenDriver : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    void open(const char* page);
    QQuickWindow* window();
    QQuickItem* screen(const QString& section);
    QQuickItem* item(const QString& name);
    std::vector<QQuickItem*> items(const QString& name);
    void click(QQuickItem* target);
    QString text(const QString& name);
    static bool waitUntil(const std::function<bool()>& done, int ms = 30000);

    MacFixture fx;
    std::unique_ptr<VelmoraApp> app;
};

} // namespace velmora::test
