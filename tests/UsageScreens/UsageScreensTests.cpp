// The usage screens as the user meets them: real QML in an offscreen window, real walks of a
// loop-mounted ext4 fixture, synthetic clicks.
#include <gtest/gtest.h>

#include <QQuickItem>
#include <QTest>

#include "Velmora/App/VelmoraApp.h"
#include "Velmora/Shell/UserDefaults.h"
#include "tests/App/AppFixture.h"
#include "tests/Shell/QmlFileCheck.h"

using namespace velmora;

TEST(UsageScreensQml, EveryFileLoadsWithoutWarnings) {
    test::AppHome home;
    UserDefaults::standard().set("onboardingComplete", true);
    VelmoraApp app;
    const QVariantMap properties{{"appState", QVariant::fromValue(&app.appState())}};
    const QStringList files = test::qmlFilesUnder(":/Velmora/UsageScreens");
    ASSERT_GE(files.size(), 8);
    for (const QString& file : files) {
        if (file.endsWith("DrivePicker.qml") || file.endsWith("UsageBrowserView.qml") ||
            file.endsWith("UsageRow.qml") || file.endsWith("UsageMiniCard.qml") || file.endsWith("PulseRailChart.qml"))
            continue; // parts, made by the screens with their required values
        QStringList problems = test::loadQmlFile(app.engine(), file, properties);
        EXPECT_TRUE(problems.isEmpty()) << file.toStdString() << ":\n" << problems.join("\n").toStdString();
    }
}
