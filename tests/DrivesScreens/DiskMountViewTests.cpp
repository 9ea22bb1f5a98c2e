// The network drives screen through the window, with a real keyring: on the app's own mount engine
// (add a drive in the editor, connect it to a loopback WebDAV server, disconnect, remove it) and on
// the real agent process (an SFTP drive typed into the editor; a refused password and a new one).
#include <QDBusConnection>
#include <QDir>
#include <QTest>
#include <QUrl>
#include <csignal>
#include <gtest/gtest.h>

#include "Velmora/App/AppState.h"
#include "Velmora/DrivesScreens/NetworkDrivesModel.h"
#include "Velmora/Services/MountManager.h"
#include "Velmora/Shell/Theme.h"
#include "Velmora/Shell/UserDefaults.h"
#include "tests/App/AppFixture.h"
#include "tests/MountAgent/AgentProcess.h"
#include "tests/MountAgent/Keyring.h"
#include "tests/MountAgent/Servers.h"
#include "tests/Shell/FakeFileManager.h"
#include "tests/helper/HelperProcess.h"
#include "tests/SystemScreens/ScreenFixture.h"
#include "VelmoraMountAgent/NetworkMounter.h"
#include "platform/FileOps.h"
#include "platform/MountTable.h"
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
        if (!agent) return;
        // Stopped, the agent unmounts its drives; whatever a failed test left mounted goes too.
        agent->process().signal(SIGTERM);
        agent->process().wait(std::chrono::seconds(20));
        agent.reset();
        for (auto& m : readMountTable())
            if (m.mountPoint.rfind(agentDir / "volumes", 0) == 0) mount::NetworkMounter::forceUnmount(m.mountPoint);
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

    // Opens the page with the drives handed to the real agent process, which asks the real helper
    // for its mount points (under a folder of the test's own).
    void openOnAgent() {
        helper = std::make_unique<HelperProcess>(
            std::vector<std::string>{"--trust-client", VELMORA_AGENT_EXE, "--volumes-root", agentDir / "volumes"});
        agent = std::make_unique<AgentProcess>(VELMORA_AGENT_EXE, agentDir / "run/velmora/mount-agent.sock",
                                               helper->socket(), VELMORA_HELPER_EXE);
        VelmoraApp::Services services;
        services.syncAgent = [this] { return SyncAgent{[] { return true; }, agent->connectionSource()}; };
        open(Destination::diskMount, {}, services);
        ASSERT_TRUE(app->appState().mounts().usesAgent());
    }
    QString mountPointShown() {
        QString status = rowText("rowStatus");
        return status.startsWith("Connected · ") ? status.mid(QStringLiteral("Connected · ").size()) : QString();
    }

    KeyringSession keyring;
    bool certSet = false;
    TempDir agentDir{"velmora-drives-agent"};
    std::unique_ptr<HelperProcess> helper;
    std::unique_ptr<AgentProcess> agent;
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

TEST_F(DiskMountScreen, SftpDriveTypedIntoTheEditorMountsThroughTheAgent) {
    RcloneServer server("sftp");
    writeFile(server.root() + "/share/notes.txt", "from the server");
    makeDirs(server.root() + "/share/Photos");
    openOnAgent();

    click(find(screen(Destination::diskMount), "addDriveButton"));
    ASSERT_TRUE(popupUp("connectionEditor"));
    EXPECT_EQ(popupItem("connectionEditor", "editorTitle")->property("text").toString(), "Add Network Drive");
    chooseProtocol("SFTP");
    EXPECT_FALSE(editorItem("domainField")->isVisible()); // SMB only
    EXPECT_EQ(editorItem("portField")->property("placeholderText").toString(), "22");
    type("hostField", "127.0.0.1");
    type("portField", QString::number(server.port()));
    type("shareField", "share");
    type("usernameField", "alice");
    type("passwordField", "s3cret pass");
    click(editorItem("saveButton"));
    EXPECT_FALSE(popupUp("connectionEditor"));

    // No name typed: the row names the drive by its address.
    ASSERT_TRUE(waitFor([&] { return row() != nullptr; }));
    EXPECT_EQ(rowText("rowTitle"), "127.0.0.1/share");
    EXPECT_EQ(rowText("rowAddress"), "sftp://127.0.0.1/share");
    auto saved = app->appState().mounts().connections();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].proto, mount::MountProtocol::sftp);
    EXPECT_EQ(saved[0].name, "");
    // The agent keeps the password in its own keyring item; the app keeps none.
    EXPECT_TRUE(waitFor(
        [&] { return keyring.lookup(mount::keychain::agentService, saved[0].id.toString()) == "s3cret pass"; }));
    EXPECT_FALSE(keyring.lookup(mount::keychain::appService, saved[0].id.toString()));

    click(find(row(), "toggleButton"));
    ASSERT_TRUE(waitFor([&] { return !mountPointShown().isEmpty(); }, 60000)) << rowText("rowStatus").toStdString();
    const QString mountPoint = mountPointShown();
    EXPECT_TRUE(mount::NetworkMounter::isMountPoint(mountPoint.toStdString()));
    EXPECT_EQ(QDir(mountPoint).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name),
              (QStringList{"Photos", "notes.txt"}));
    EXPECT_EQ(fileops::readFile(mountPoint.toStdString() + "/notes.txt"), "from the server");

    // Reveal asks the desktop's file manager to show the mount point.
    FakeFileManager files;
    QDBusConnection bus = QDBusConnection::connectToBus(QString::fromStdString(keyring.address()), "velmora-files");
    ASSERT_TRUE(bus.registerObject("/org/freedesktop/FileManager1", &files, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(bus.registerService("org.freedesktop.FileManager1"));
    click(find(row(), "revealButton"));
    EXPECT_TRUE(waitFor([&] { return !files.shown.isEmpty(); }));
    EXPECT_EQ(files.shown, QStringList{QUrl::fromLocalFile(mountPoint).toString()});
    bus.unregisterService("org.freedesktop.FileManager1");
    QDBusConnection::disconnectFromBus("velmora-files");

    click(find(row(), "toggleButton"));
    ASSERT_TRUE(waitFor([&] { return rowText("rowStatus") == "Not connected"; }, 60000));
    EXPECT_FALSE(mount::NetworkMounter::isMountPoint(mountPoint.toStdString()));
    EXPECT_FALSE(find(row(), "revealButton")->isVisible());
}

TEST_F(DiskMountScreen, ARefusedPasswordShowsOnTheRowAndANewOneMounts) {
    RcloneServer server("smb");
    writeFile(server.root() + "/share/report.txt", "quarterly");
    openOnAgent();
    mount::MountConnection drive;
    drive.name = "Office";
    drive.proto = mount::MountProtocol::smb;
    drive.host = "127.0.0.1";
    drive.port = server.port();
    drive.share = "share";
    drive.username = "alice";
    app->appState().mounts().engine().addConnection(drive, std::string("an old password"));
    ASSERT_TRUE(waitFor([&] { return row() != nullptr; }));

    // The server refuses it: the row says so in the failed state's colours, and offers Connect again.
    click(find(row(), "toggleButton"));
    ASSERT_TRUE(waitFor(
        [&] { return rowText("rowStatus") == "Authentication failed — check the username and password."; }, 60000))
        << rowText("rowStatus").toStdString();
    EXPECT_EQ(row()->property("stateColor").value<QColor>(), palette::danger());
    QQuickItem* toggle = find(row(), "toggleButton");
    EXPECT_EQ(toggle->property("text").toString(), "Connect");
    EXPECT_EQ(toggle->property("kind").toString(), "primary");
    EXPECT_TRUE(toggle->isEnabled());
    EXPECT_FALSE(find(row(), "revealButton")->isVisible());

    // Edit shows no stored password; leaving the field empty keeps it, a typed one replaces it.
    click(find(row(), "editButton"));
    ASSERT_TRUE(popupUp("connectionEditor"));
    EXPECT_EQ(popupItem("connectionEditor", "editorTitle")->property("text").toString(), "Edit Drive");
    EXPECT_EQ(editorItem("passwordField")->property("text").toString(), QString());
    EXPECT_EQ(editorItem("passwordField")->property("placeholderText").toString(), "Leave blank to keep current");
    type("passwordField", "s3cret pass");
    click(editorItem("saveButton"));
    EXPECT_FALSE(popupUp("connectionEditor"));
    ASSERT_TRUE(
        waitFor([&] { return keyring.lookup(mount::keychain::agentService, drive.id.toString()) == "s3cret pass"; }));
    EXPECT_EQ(app->appState().mounts().connections().at(0).id, drive.id);

    click(find(row(), "toggleButton"));
    ASSERT_TRUE(waitFor([&] { return !mountPointShown().isEmpty(); }, 60000)) << rowText("rowStatus").toStdString();
    EXPECT_EQ(fileops::readFile(mountPointShown().toStdString() + "/report.txt"), "quarterly");
    EXPECT_EQ(row()->property("stateColor").value<QColor>(), palette::good());
    click(find(row(), "toggleButton"));
    ASSERT_TRUE(waitFor([&] { return rowText("rowStatus") == "Not connected"; }, 60000));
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
