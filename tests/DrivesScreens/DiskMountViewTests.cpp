// The network drives screen through the window, on the app's own mount engine with a real keyring:
// add a drive in the editor, see its row, connect it to a loopback WebDAV server, disconnect,
// remove it.
#include <QTest>
#include <gtest/gtest.h>

#include "Velmora/App/AppState.h"
#include "Velmora/DrivesScreens/NetworkDrivesModel.h"
#include "Velmora/Services/MountManager.h"
#include "Velmora/Shell/UserDefaults.h"
#include "tests/App/AppFixture.h"
#include "tests/MountAgent/Keyring.h"
#include "tests/MountAgent/Servers.h"
#include "tests/SystemScreens/ScreenFixture.h"
#include "platform/FileOps.h"
#include "VelmoraMountAgent/MountKeychain.h"

using namespace velmora;
using namespace velmora::test;

namespace {

class DiskMountScreen : public ScreenFixture {
protected:
    void SetUp() override {
        ScreenFixture::SetUp();
        // Nothing is granted in a test world: keep the permissions sheet down.
        UserDefaults::standard().set("permissionsRemindSuppressed", true);
    }
    void TearDown() override {
        ScreenFixture::TearDown();
        if (certSet) unsetenv("SSL_CERT_FILE");
    }
    QObject* loaded() { return screen(Destination::diskMount)->property("item").value<QObject*>(); }
    NetworkDriveRows* model() { return &loaded()->findChild<NetworkDrivesModel*>("drivesModel")->rows(); }
    QQuickItem* editorItem(const QString& name) { return popupItem("connectionEditor", name); }
    QQuickItem* row() {
        auto rows = visible(Destination::diskMount, "connectionRow");
        return rows.size() == 1 ? rows.first() : nullptr;
    }
    QString rowText(const char* name) {
        QQuickItem* r = row();
        QQuickItem* t = r ? find(r, name) : nullptr;
        return t ? t->property("text").toString() : QString();
    }
    void type(const QString& field, const QString& text) {
        QQuickItem* f = editorItem(field);
        ASSERT_TRUE(f) << field.toStdString();
        click(f);
        for (QChar ch : text) QTest::keyClick(window(), ch.toLatin1());
        settle(20);
    }
    void chooseProtocol(const QString& label) {
        auto* content = popupObject("connectionEditor")->property("contentItem").value<QQuickItem*>();
        for (QQuickItem* chip : findAll(content, "protocolChip"))
            if (chip->property("label").toString() == label) return click(chip);
        ADD_FAILURE() << "no chip " << label.toStdString();
    }

    KeyringSession keyring;
    bool certSet = false;
};

TEST_F(DiskMountScreen, AddConnectDisconnectRemoveThroughTheWindow) {
    RcloneServer server("webdav");
    makeDirs(server.root() + "/share");
    writeFile(server.root() + "/share/from-server.txt", "hello");
    setenv("SSL_CERT_FILE", server.certificate().c_str(), 1);
    certSet = true;
    open(Destination::diskMount);
    ASSERT_EQ(model()->count(), 0);
    ASSERT_EQ(visible(Destination::diskMount, "drivesEmpty").size(), 1);

    // The empty state's button opens the editor; Add waits for a complete form.
    click(find(screen(Destination::diskMount), "addFirstDriveButton"));
    ASSERT_TRUE(popupUp("connectionEditor"));
    QQuickItem* save = editorItem("saveButton");
    EXPECT_FALSE(save->isEnabled());
    chooseProtocol("WebDAV");
    type("nameField", "Team files");
    type("hostField", "127.0.0.1");
    type("portField", QString::number(server.port()));
    type("shareField", "/share/");
    EXPECT_FALSE(save->isEnabled()); // WebDAV needs a user name
    type("usernameField", "alice");
    type("passwordField", "s3cret pass");
    ASSERT_TRUE(save->isEnabled());
    click(save);
    EXPECT_FALSE(popupUp("connectionEditor"));
    // The password left the form when the sheet closed.
    EXPECT_EQ(editorItem("passwordField")->property("text").toString(), QString());

    ASSERT_TRUE(waitFor([&] { return row() != nullptr; }));
    EXPECT_EQ(rowText("rowTitle"), "Team files");
    EXPECT_EQ(rowText("rowAddress"), "https://127.0.0.1/share");
    EXPECT_EQ(rowText("rowStatus"), "Not connected");
    auto saved = app->appState().mounts().connections();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].port, server.port());
    EXPECT_EQ(saved[0].proto, mount::MountProtocol::webdav);
    // The engine may store the password just after it publishes the list.
    EXPECT_TRUE(
        waitFor([&] { return keyring.lookup(mount::keychain::appService, saved[0].id.toString()) == "s3cret pass"; }));

    // Connect: the row follows the engine to connected, with its mount point.
    click(find(row(), "toggleButton"));
    ASSERT_TRUE(waitFor([&] { return rowText("rowStatus").startsWith("Connected · "); }, 60000))
        << rowText("rowStatus").toStdString();
    QString mountPoint = rowText("rowStatus").mid(QStringLiteral("Connected · ").size());
    EXPECT_EQ(fileops::readFile(mountPoint.toStdString() + "/from-server.txt"), "hello");
    EXPECT_TRUE(find(row(), "revealButton")->isVisible());
    EXPECT_EQ(find(row(), "toggleButton")->property("text").toString(), "Disconnect");

    click(find(row(), "toggleButton"));
    ASSERT_TRUE(waitFor([&] { return rowText("rowStatus") == "Not connected"; }, 60000));
    EXPECT_FALSE(find(row(), "revealButton")->isVisible());

    // Remove asks first; Cancel keeps the drive, Remove forgets it and its password.
    click(find(row(), "removeButton"));
    ASSERT_TRUE(popupUp("removeDialog"));
    EXPECT_EQ(popupItem("removeDialog", "removeTitle")->property("text").toString(), "Remove “Team files”?");
    click(popupItem("removeDialog", "cancelRemoveButton"));
    EXPECT_FALSE(popupUp("removeDialog"));
    settle(200);
    EXPECT_EQ(model()->count(), 1);
    click(find(row(), "removeButton"));
    click(popupItem("removeDialog", "confirmRemoveButton"));
    ASSERT_TRUE(waitFor([&] { return model()->count() == 0; }));
    EXPECT_EQ(visible(Destination::diskMount, "drivesEmpty").size(), 1);
    EXPECT_TRUE(waitFor([&] { return !keyring.lookup(mount::keychain::appService, saved[0].id.toString()); }));
}

TEST(NetworkDriveRows, PortTextAndValidity) {
    struct Case {
        const char* text;
        std::optional<int64_t> port;
    } cases[] = {{" 8080\t", 8080},
                 {"+22", 22},
                 {"", std::nullopt},
                 {"abc", std::nullopt},
                 {"22a", std::nullopt},
                 {"+", std::nullopt},
                 {"-", std::nullopt},
                 {"99999999999999999999", std::nullopt},
                 {"-5", -5},
                 {"70000", 70000}};
    for (const auto& c : cases) EXPECT_EQ(NetworkDriveRows::parsePort(c.text), c.port) << c.text;

    NetworkDriveRows model;
    QVariantMap draft = model.draftFor({}).toMap();
    EXPECT_FALSE(model.isValid(draft)); // no server yet
    draft["host"] = "  nas.local ";
    draft["share"] = "Media";
    draft["username"] = "alice";
    EXPECT_TRUE(model.isValid(draft));
    EXPECT_EQ(NetworkDriveRows::connectionFrom(draft).host, "  nas.local "); // handed back as typed
    draft["share"] = " / ";
    EXPECT_FALSE(model.isValid(draft)); // SMB needs a share
    draft["share"] = "Media";
    draft["portText"] = "70000";
    EXPECT_FALSE(model.isValid(draft)); // no TCP port
    draft["portText"] = "x1";
    EXPECT_TRUE(model.isValid(draft)); // unparsable: the protocol's default port
    draft["username"] = "";
    EXPECT_FALSE(model.isValid(draft));
    draft["proto"] = 2; // NFS needs no user name
    EXPECT_TRUE(model.isValid(draft));
}

} // namespace
