// The shared components as screens use them: created from small QML snippets and measured.
#include <gtest/gtest.h>

#include <functional>

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "Velmora/Shell/Symbols.h"
#include "Velmora/Shell/Theme.h"
#include "tests/support/QuickInput.h"

namespace {

// Members are destroyed in reverse order, so root goes first, then the window, then the engine it
// was created from.
struct Scene {
    QQmlEngine engine;
    QQuickWindow window;
    std::unique_ptr<QObject> root;

    explicit Scene(const QByteArray& body) {
        // The image provider is added before the component loads, so "symbol" image URLs in the
        // snippet resolve. The engine takes ownership of it.
        engine.addImageProvider("symbol", new velmora::symbols::ImageProvider);
        engine.addImportPath("qrc:/");
        QQmlComponent component(&engine);
        // The snippet is wrapped in a 600×400 Item that imports QtQuick and Velmora.Shell, and it
        // is loaded from a qrc URL.
        component.setData("import QtQuick\nimport Velmora.Shell\nItem {\n width: 600; height: 400\n" + body + "\n}",
                          QUrl("qrc:/test.qml"));
        while (component.isLoading()) QCoreApplication::processEvents();
        root.reset(component.create());
        // On failure, the component's status and error text are printed with the assertion.
        EXPECT_TRUE(root) << component.status() << component.errorString().toStdString();
        // Parenting the root into the window's content item makes it rendered and able to receive
        // input.
        if (auto* item = qobject_cast<QQuickItem*>(root.get())) item->setParentItem(window.contentItem());
        window.resize(600, 400);
        window.show();
        QCoreApplication::processEvents();
    }
    QQuickItem* item(const char* name) { return root->findChild<QQuickItem*>(name); }
};

} // namespace

TEST(Components, PillButtonSizesAndColours) {
    Scene scene(R"(
        PillButtonStyle { objectName: "regular"; text: "Go" }
        PillButtonStyle { objectName: "compact"; text: "Go"; compact: true }
        PillButtonStyle { objectName: "quiet"; text: "Cancel"; kind: "quiet" }
        PillButtonStyle { objectName: "disabled"; text: "Clean"; kind: "destructive"; enabled: false }
    )");
    // Compact buttons come out narrower than the 120 that a regular button reaches.
    EXPECT_GE(scene.item("regular")->width(), 120);
    EXPECT_LT(scene.item("compact")->width(), 120);
    EXPECT_EQ(scene.item("regular")->property("fillColor").value<QColor>(), velmora::palette::accent());
    EXPECT_EQ(scene.item("regular")->property("labelColor").value<QColor>(), QColor(Qt::white));
    EXPECT_EQ(scene.item("quiet")->property("fillColor").value<QColor>(), velmora::palette::raised());
    EXPECT_EQ(scene.item("quiet")->property("labelColor").value<QColor>(), velmora::palette::textPrimary());
    QColor disabled = scene.item("disabled")->property("fillColor").value<QColor>();
    // A disabled destructive button keeps the raised colour at 0.6 opacity, with a tertiary label.
    EXPECT_EQ(disabled.rgb(), velmora::palette::raised().rgb());
    EXPECT_NEAR(disabled.alphaF(), 0.6, 0.01);
    EXPECT_EQ(scene.item("disabled")->property("labelColor").value<QColor>(), velmora::palette::textTertiary());
}

TEST(Components, InfoHintTogglesItsPopover) {
    Scene scene(
        R"(InfoHint { objectName: "hint"; x: 200; y: 200; text: "A long explanation that has to wrap inside the popover."; popoverWidth: 160 })");
    QQuickItem* hint = scene.item("hint");
    ASSERT_TRUE(hint);
    EXPECT_FALSE(hint->property("showing").toBool());
    velmora::test::clickItem(&scene.window, hint, {-1, -1}, 0);
    QCoreApplication::processEvents();
    EXPECT_TRUE(hint->property("showing").toBool());
    // Escape closes the popover, and the hint hears of it.
    QTest::keyClick(&scene.window, Qt::Key_Escape);
    QCoreApplication::processEvents();
    EXPECT_FALSE(hint->property("showing").toBool());
}

TEST(Components, UsageBarAndStatRailBarFollowTheirGeometry) {
    Scene scene(R"(
        UsageBar { objectName: "empty"; width: 300; fraction: 0 }
        UsageBar { objectName: "full"; width: 300; fraction: 2 }
        StatRailBar {
            objectName: "bar"; width: 302
            segments: [StatSegment { label: "a"; count: 1; color: "red" }, StatSegment { label: "b"; count: 0; color: "blue" },
                       StatSegment { label: "c"; count: 1; color: "green" }]
        }
    )");
    // The segment without a count is neither drawn nor listed; the others share the width.
    QList<QQuickItem*> drawn, listed;
    // Depth-first walk that collects visible segment and legend items in tree order, so drawn[0]
    // is the first counted segment.
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
        for (QQuickItem* child : item->childItems()) {
            if (child->isVisible() && child->objectName() == "segment") drawn << child;
            if (child->isVisible() && child->objectName() == "legendEntry") listed << child;
            walk(child);
        }
    };
    walk(scene.item("bar"));
    ASSERT_EQ(drawn.size(), 2);
    EXPECT_EQ(listed.size(), 2);
    EXPECT_EQ(drawn[0]->property("color").value<QColor>(), QColor("red"));
    // With width 302 and two counted segments, one 2-wide gap leaves 300, giving 150 each; the
    // second segment starts at 152.
    EXPECT_DOUBLE_EQ(drawn[0]->width(), 150);
    EXPECT_DOUBLE_EQ(drawn[1]->x(), 152);
    EXPECT_EQ(drawn[1]->property("color").value<QColor>(), QColor("green"));
    // The fill is the bar's second child; its width animates towards the target.
    auto fillWidth = [&](const char* name) {
        return scene.item(name)->childItems().at(1)->property("width").toDouble();
    };
    // After half a second the animation has settled: fraction 0 shows the 6-wide stub and fraction
    // 2 is capped at 300.
    QTest::qWait(500);
    EXPECT_NEAR(fillWidth("empty"), 6, 0.01);
    EXPECT_NEAR(fillWidth("full"), 300, 0.01);
}

TEST(Components, IconButtonReportsItsPress) {
    Scene scene(R"(
        property int presses: 0
        IconButton { objectName: "button"; system: "trash"; help: "Move to Trash"; onClicked: presses++ }
    )");
    QQuickItem* button = scene.item("button");
    // A click at (15, 15) hits the middle of the 30-wide button, and onClicked adds one to the
    // root's counter.
    velmora::test::clickItem(&scene.window, button, {15, 15}, 0);
    EXPECT_EQ(scene.root->property("presses").toInt(), 1);
    EXPECT_EQ(button->width(), 30);
}

namespace {
// Recursive depth-first search by objectName; it returns the first match, or null when there is
// none.
QQuickItem* descendant(QQuickItem* root, const QString& name) {
    for (QQuickItem* c : root->childItems()) {
        if (c->objectName() == name) return c;
        if (QQuickItem* found = descendant(c, name)) return found;
    }
    return nullptr;
}
// What each character place of a rolling number shows, left to right.
QString shown(QQuickItem* number) {
    QString out;
    // Reading stops at the first missing charN, so only the places that exist are collected.
    for (int i = 0; QQuickItem* slot = descendant(number, "char" + QString::number(i)); ++i)
        out += slot->property("shown").toString();
    return out;
}
} // namespace

TEST(Components, RollingNumberRollsOnlyTheDigitsThatChange) {
    // Reduce motion is global Theme state, so each test sets it explicitly.
    velmora::Theme::setReduceMotion(false);
    Scene scene(R"(RollingNumber { objectName: "number"; text: "1,234"; pointSize: 20 })");
    QQuickItem* number = scene.item("number");
    ASSERT_TRUE(number);
    EXPECT_EQ(shown(number), "1,234");
    EXPECT_EQ(number->property("rolling").toInt(), 0);
    // Digits share one width, so a figure does not shift as it counts.
    EXPECT_EQ(descendant(number, "char0")->width(), descendant(number, "char4")->width());
    // The comma's place is narrower than a digit's.
    EXPECT_LT(descendant(number, "char1")->width(), descendant(number, "char0")->width());

    number->setProperty("text", "1,299");
    EXPECT_EQ(shown(number), "1,299");
    EXPECT_EQ(number->property("rolling").toInt(), 2); // the tens and the units, not the rest
    // Polls for up to 500 × 10 ms until every roll has finished.
    for (int i = 0; i < 500 && number->property("rolling").toInt() > 0; ++i) QTest::qWait(10);
    EXPECT_EQ(number->property("rolling").toInt(), 0);

    // A longer figure is laid out anew, with nothing left over from the shorter one.
    number->setProperty("text", "10,000");
    EXPECT_EQ(shown(number), "10,000");
}

TEST(Components, RollingNumberHoldsStillUnderReducedMotion) {
    // Under reduced motion a new value shows at once and no place rolls.
    velmora::Theme::setReduceMotion(true);
    Scene scene(R"(RollingNumber { objectName: "number"; text: "41" })");
    QQuickItem* number = scene.item("number");
    ASSERT_TRUE(number);
    number->setProperty("text", "42");
    EXPECT_EQ(shown(number), "42");
    EXPECT_EQ(number->property("rolling").toInt(), 0);
    // Turned on mid-roll, a roll in progress ends at once.
    velmora::Theme::setReduceMotion(false);
    number->setProperty("text", "43");
    EXPECT_EQ(number->property("rolling").toInt(), 1);
    velmora::Theme::setReduceMotion(true);
    EXPECT_EQ(number->property("rolling").toInt(), 0);
    // Reduced motion is turned back off for the tests that follow.
    velmora::Theme::setReduceMotion(false);
}
