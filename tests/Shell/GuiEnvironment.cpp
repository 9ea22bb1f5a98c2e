// One QGuiApplication for the whole test program (shared by the shell and app tests), drawing with the software
// renderer.
#include <QFont>
#include <QGuiApplication>
#include <QQuickWindow>
#include <gtest/gtest.h>

namespace {
class GuiEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "velmora-tests";
        static char* argv[] = {name, nullptr};
        qputenv("QT_QPA_PLATFORM", "offscreen");
        app_ = new QGuiApplication(argc, argv);
        QGuiApplication::setFont(QFont(QStringLiteral("Inter"), 13));
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    }
    void TearDown() override { delete app_; }

private:
    QGuiApplication* app_ = nullptr;
};
const auto* environment = ::testing::AddGlobalTestEnvironment(new GuiEnvironment);
} // namespace
