// The Duplicates screen driven through the real QML: scan, tick, move to the vault, verify, put
// back or empty to the Trash; and the same road for similar photos.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "Velmora/App/VelmoraApp.h"
#include "Velmora/Core/AuditLog.h"
#include "Velmora/DuplicatesScreens/DuplicatesController.h"
#include "Velmora/Shell/UserDefaults.h"
#include "platform/Places.h"
#include "tests/App/AppFixture.h"
#include "tests/Duplicates/PhotoFixtures.h"

using namespace velmora;

namespace {

// Walks the item tree depth-first, parent before children, and collects visible items whose
// objectName matches. A hidden item is left out, but its children are still searched. A null root
// gives an empty list.
QList<QQuickItem*> findAll(QQuickItem* root, const QString& name) {
    QList<QQuickItem*> out;
    if (!root) return out;
    if (root->objectName() == name && root->isVisible()) out << root;
    for (QQuickItem* child : root->childItems()) out << findAll(child, name);
    return out;
}

// Pumps the event loop in 20 ms slices until done holds or ms (default 30 s) passes. It returns a
// final call of done, so a condition that turns true during the last slice still counts.
bool waitFor(const std::function<bool()>& done, int ms = 30000) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

// Gives an empty array when the file cannot be opened, so a missing file compares equal to an
// empty one.
QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Parent folders are made first so nested paths such as one/a.bin can be written. A failed ASSERT
// here ends only this helper; the calling test records the failure and keeps running.
void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// Each test builds a fresh VelmoraApp with the Duplicates destination selected. It then reaches
// the controller through the loaded screen, so clicks on QML items and reads of controller state
// meet the same object.
class DuplicatesScreen : public ::testing::Test {
protected:
    void SetUp() override {
        // Both defaults are written before the app is constructed below.
        UserDefaults::standard().set("onboardingComplete", true);
        // Nothing is granted in a test world: no permissions sheet over the screen.
        UserDefaults::standard().set("permissionsRemindSuppressed", true);
        app = std::make_unique<VelmoraApp>();
        app->appState().setSelection(Destination::duplicates);
        app->mainWindow().show();
        test::settle(50);
        auto* loader = item("screen-duplicates");
        ASSERT_TRUE(loader);
        // The loader's item property holds the loaded screen. qobject_cast yields null if the
        // screen's controller is of another type, and the assert then stops the setup.
        auto* screen = loader->property("item").value<QObject*>();
        ASSERT_TRUE(screen);
        ctl = qobject_cast<DuplicatesController*>(screen->property("controller").value<QObject*>());
        ASSERT_TRUE(ctl);
        // Every file the tests write lives under root, so a scan of root sees only those files.
        root = QString::fromStdString(places::realHomeDirectory()) + "/Projects";
    }
    void TearDown() override {
        // Waits for the controller to go idle before the app is destroyed. The null check covers a
        // SetUp that failed before ctl was set.
        waitFor([&] { return !ctl || !ctl->isBusy(); });
        app.reset();
        test::settle(10);
    }

    QQuickWindow* window() { return app->mainWindow().window(); }
    // Returns the first visible match in tree order, or null.
    QQuickItem* item(const QString& name) {
        auto all = findAll(window()->contentItem(), name);
        return all.isEmpty() ? nullptr : all.front();
    }
    // A missing item yields "<no name>" instead of a crash. A failed EXPECT_EQ then shows which
    // item was absent.
    std::string text(const QString& name) {
        auto* i = item(name);
        return (i ? i->property("text").toString() : QString("<no %1>").arg(name)).toStdString();
    }
    void click(QQuickItem* target) {
        ASSERT_TRUE(target);
        test::clickItem(window(), target);
    }
    void click(const QString& name) {
        auto* i = item(name);
        ASSERT_TRUE(i) << name.toStdString();
        click(i);
    }
    // Settles, waits up to 30 s for the controller to finish its work, then settles again so the
    // QML shows the finished state before the next read.
    void settleWork() {
        test::settle(30);
        ASSERT_TRUE(waitFor([&] { return !ctl->isBusy(); }));
        test::settle(50);
    }

    // Two sets: three copies of a, two of b; the extras tick through the list.
    void scanAndMoveToVault() {
        // Two contents make two sets: 6000 bytes of 'a' in three places and 9000 bytes of 'b' in
        // two.
        writeFile(root + "/a.bin", QByteArray(6000, 'a'));
        writeFile(root + "/one/a.bin", QByteArray(6000, 'a'));
        writeFile(root + "/two/a.bin", QByteArray(6000, 'a'));
        writeFile(root + "/b.bin", QByteArray(9000, 'b'));
        writeFile(root + "/one/b.bin", QByteArray(9000, 'b'));
        ctl->setRoots({root});
        // Lowers the minimum size to 1 so these few-kilobyte files are scanned whatever the
        // default minimum is.
        ctl->scan()->setMinimumSize(1);
        click("scanButton");
        ASSERT_TRUE(waitFor([&] { return ctl->scan()->phase().kind == DuplicateScan::Phase::results; }));
        test::settle(50);
        ASSERT_EQ(ctl->scan()->groups().size(), 2u);
        // Copies outside the user's own folders come ticked; start from none.
        click("clearSelection");
        EXPECT_EQ(text("vaultBarTitle"), "Nothing selected");
        EXPECT_FALSE(item("moveToVault")->isEnabled());
        // The first card is open: tick its extras one by one.
        // Rows are rebuilt after every tick: find them again each time.
        const int ticked = int(findAll(window()->contentItem(), "tick").size());
        ASSERT_GT(ticked, 0);
        for (int i = 0; i < ticked; ++i) click(findAll(window()->contentItem(), "tick").value(i));
        // One selected copy per click; a tick that selected or cleared anything else would break
        // this equality.
        EXPECT_EQ(ctl->scan()->selectedCount(), ticked);
        EXPECT_EQ(text("vaultBarTitle"),
                  std::to_string(ticked) + (ticked == 1 ? " copy selected" : " copies selected"));
        click("moveToVault");
        EXPECT_EQ(text("confirmTitle"),
                  QString("Move %1 %2 to the vault?").arg(ticked).arg(ticked == 1 ? "copy" : "copies").toStdString());
        // The selected paths are read from the model and their bytes saved before the move. The
        // later tests compare restored or trashed files against these saved bytes.
        moved.clear();
        for (const auto& g : ctl->scan()->groups())
            for (const auto& f : g.selectedFiles()) moved << QString::fromStdString(f.path);
        for (const auto& p : moved) contents[p] = readAll(p);
        click("confirmMove");
        settleWork();
        EXPECT_EQ(text("vaultedTitle"), "Copies are in the vault");
        // Every moved copy must be gone from its original folder once the move settles.
        for (const auto& p : moved) EXPECT_FALSE(QFile::exists(p)) << p.toStdString();
        click("reviewVault");
        EXPECT_EQ(ctl->tab(), "vault");
        EXPECT_EQ(text("vaultHeadline"),
                  QString("%1 %2 held").arg(ticked).arg(ticked == 1 ? "copy" : "copies").toStdString());
        EXPECT_EQ(text("vaultTabCount"), std::to_string(ticked));
    }

    test::AppHome home;
    std::unique_ptr<VelmoraApp> app;
    DuplicatesController* ctl = nullptr;
    QString root;
    QStringList moved;
    // Maps each moved path to the bytes it held before the move.
    std::map<QString, QByteArray> contents;
};

TEST_F(DuplicatesScreen, VaultRoadVerifiesAndPutsEverythingBackByteForByte) {
    scanAndMoveToVault();
    click("verifyVault");
    settleWork();
    // The count in the message is moved.size(), which equals the number of ticks made in
    // scanAndMoveToVault.
    EXPECT_EQ(text("vaultAllGood"),
              QString("All %1 checked — every kept copy is intact").arg(moved.size()).toStdString());
    EXPECT_EQ(text("verifyVault"), "Check Again");
    // Open the batch: every row says its kept copy is present and identical.
    click("batchHeader");
    auto lines = findAll(window()->contentItem(), "vaultEntryLine");
    // Opening the batch shows exactly one line per moved copy.
    ASSERT_EQ(lines.size(), moved.size());
    for (auto* l : lines) EXPECT_TRUE(l->property("text").toString().endsWith("is present and identical"));
    click("putEverythingBack");
    settleWork();
    // Put back must recreate each file at its original path with the exact bytes saved before the
    // move.
    for (const auto& p : moved) EXPECT_EQ(readAll(p), contents[p]) << p.toStdString();
    EXPECT_TRUE(item("vaultEmpty"));
    EXPECT_EQ(ctl->vaultCount(), 0);
}

TEST_F(DuplicatesScreen, EmptyVaultGoesToTheTrashLoggedAndRestorable) {
    scanAndMoveToVault();
    click("emptyVault");
    // rfind with position 0 is a prefix test: it returns 0 only when the text begins with "N
    // copies · ".
    EXPECT_EQ(text("emptySheetLine").rfind(QString("%1 copies · ").arg(moved.size()).toStdString(), 0), 0u);
    EXPECT_EQ(text("emptySheetState").rfind("Not everything has been checked yet.", 0), 0u);
    click("verifyFirst");
    settleWork();
    EXPECT_EQ(text("emptySheetState"),
              "Every held copy was checked against the copy being kept, and all of them matched.");
    // The audit count is taken just before the move to the Trash. The later check needs at least
    // one new entry.
    const int logged = app->appState().audit().count();
    click("moveToTrash");
    settleWork();
    EXPECT_EQ(ctl->vaultCount(), 0);
    EXPECT_TRUE(item("vaultEmpty"));
    EXPECT_GT(app->appState().audit().count(), logged);
    // The vault folder is in the Trash with its description, so it can be put back.
    const QString trash = QString::fromStdString(places::dataHome()) + "/Trash";
    QStringList infos = QDir(trash + "/info").entryList({"*.trashinfo"});
    ASSERT_FALSE(infos.isEmpty());
    int found = 0;
    for (const auto& p : moved) {
        // Each moved name is searched through the whole Trash and every same-content hit is
        // counted. Two moved copies named a.bin can each match both trashed a.bin files, giving
        // four hits for two paths; hence >= rather than ==.
        QDirIterator it(trash + "/files", {QFileInfo(p).fileName()}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext())
            if (readAll(it.next()) == contents[p]) ++found;
    }
    EXPECT_GE(found, int(moved.size()));
}

TEST_F(DuplicatesScreen, SimilarPhotosMoveToTheVaultAndVerifyIntact) {
    test::PhotoFixtureOptions o;
    o.shots = 2;
    o.loners = 1;
    o.burstFrames = 0;
    o.width = 320;
    o.height = 240;
    // Two shots and one loner, with no burst frames, at 320×240.
    const auto fixture = test::writePhotoFixture((root + "/Pictures").toStdString(), o);
    ctl->setRoots({root});
    ctl->photos()->setMinimumSize(1);
    click("tab-photos");
    click("scanButton");
    // Photo scans expose their phase as a plain value, where DuplicateScan wraps it in a kind
    // field.
    ASSERT_TRUE(waitFor([&] { return ctl->photos()->phase() == PhotoScan::results; }));
    test::settle(50);
    ASSERT_EQ(ctl->photos()->groups().size(), 2u);
    // Every group must draw all of its members from a single shot. With two groups expected, the
    // loner joins none.
    for (const auto& g : ctl->photos()->groups()) {
        std::set<int> shots;
        for (const auto& m : g.members)
            for (const auto& p : fixture.photos)
                if (p.path == m.path) shots.insert(p.shot);
        EXPECT_EQ(shots.size(), 1u);
    }
    EXPECT_EQ(text("photoBarTitle"), "Nothing selected");
    // At least two photo rows must be showing before the first two are ticked. The title goes from
    // singular to plural.
    ASSERT_GE(findAll(window()->contentItem(), "photoTick").size(), 2);
    click(findAll(window()->contentItem(), "photoTick").value(0));
    EXPECT_EQ(text("photoBarTitle"), "1 photo selected");
    click(findAll(window()->contentItem(), "photoTick").value(1));
    EXPECT_EQ(text("photoBarTitle"), "2 photos selected");
    click("photoMoveToVault");
    EXPECT_EQ(text("photoConfirmTitle"), "Move 2 photos to the vault?");
    click("photoConfirmMove");
    settleWork();
    // The vault now holds the two photos, and the selection is cleared after the move.
    EXPECT_EQ(ctl->vaultCount(), 2);
    EXPECT_EQ(text("photoBarTitle"), "Nothing selected");
    click("tab-vault");
    click("verifyVault");
    settleWork();
    // The held photos are not byte-identical to their keepers, yet they are intact.
    EXPECT_EQ(text("vaultAllGood"), "All 2 checked — every kept copy is intact");
}

} // namespace
