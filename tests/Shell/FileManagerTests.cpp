// Showing a file in the file manager: FileManager1 on a private session bus, and the xdg-open
// fallback when no file manager answers there.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QElapsedTimer>

#include "Velmora/Shell/FileManager.h"
#include "platform/FileOps.h"
#include "platform/Process.h"
#include "platform/ToolTable.h"
#include "tests/Shell/FakeFileManager.h"
#include "tests/support/TestSupport.h"

using namespace velmora;

namespace {

// Runs a dbus-daemon of its own on a socket inside a temporary folder. If the daemon cannot start,
// `address` stays empty, and the test asserts against that before using the bus.
struct PrivateBus {
    test::TempDir dir{"velmora-bus"};
    std::unique_ptr<ChildProcess> daemon;
    QString address;
    PrivateBus() {
        daemon =
            ChildProcess::start("/usr/bin/dbus-daemon", {"--session", "--nofork", "--nopidfile", "--print-address=1",
                                                         "--address=unix:path=" + dir / "bus"});
        if (!daemon) return;
        std::string line;
        char c;
        pollfd p{daemon->stdoutFd(), POLLIN, 0};
        while (poll(&p, 1, 10000) > 0 && read(daemon->stdoutFd(), &c, 1) == 1 && c != '\n') line += c;
        address = QString::fromStdString(line);
    }
    ~PrivateBus() {
        // Qt keeps named connections open, and connectToBus with a name already in use hands back
        // that connection. Dropping both names stops a later test from reusing a connection to
        // this daemon once it has gone.
        QDBusConnection::disconnectFromBus("velmora-fm");
        QDBusConnection::disconnectFromBus("velmora-app");
    }
};

// Pumps the event loop in 20 ms slices for up to 10 seconds. It checks once more at the end, so a
// condition met right at the deadline still counts.
bool waitFor(const std::function<bool()>& done) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

} // namespace

TEST(RevealInFileManager, AsksFileManager1ToShowTheItemElseOpensItsFolder) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address.isEmpty());
    test::TempDir dir{"velmora-reveal"};
    const std::string file = dir / "A folder/photo one.jpg";
    test::makeDirs(dir / "A folder");
    fileops::writeFileAtomically(file, "x");

    // A fake xdg-open that writes its arguments down.
    const std::string log = dir / "xdg-open.log", tool = dir / "xdg-open";
    // The script writes to a `.part` file and then renames it. The log therefore appears only once
    // it is complete, so the waitFor on its existence never reads half a line.
    fileops::writeFileAtomically(tool, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + log + ".part' && mv '" + log +
                                           ".part' '" + log + "'\n");
    ::chmod(tool.c_str(), 0755);
    ToolTable::set("xdg-open", tool);

    test::FakeFileManager manager;
    QDBusConnection fm = QDBusConnection::connectToBus(bus.address, "velmora-fm");
    ASSERT_TRUE(fm.isConnected());
    ASSERT_TRUE(fm.registerObject("/org/freedesktop/FileManager1", &manager, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(fm.registerService("org.freedesktop.FileManager1"));
    QDBusConnection app = QDBusConnection::connectToBus(bus.address, "velmora-app");

    revealInFileManager(QString::fromStdString(file), app);
    ASSERT_TRUE(waitFor([&] { return !manager.shown.isEmpty(); }));
    // The URI sent over D-Bus percent-encodes the spaces. "A folder/photo one.jpg" becomes
    // "A%20folder/photo%20one.jpg".
    EXPECT_EQ(manager.shown, QStringList{"file://" + QString::fromStdString(dir / "A%20folder/photo%20one.jpg")});
    // While FileManager1 answers, the xdg-open fallback must not run.
    EXPECT_FALSE(fileops::exists(log));

    // No file manager on the bus: the folder holding the item is opened instead.
    fm.unregisterService("org.freedesktop.FileManager1");
    revealInFileManager(QString::fromStdString(file), app);
    ASSERT_TRUE(waitFor([&] { return fileops::exists(log); }));
    // The fallback gets a single argument: the folder holding the file, not the file itself.
    EXPECT_EQ(fileops::readFile(log).value_or(""), dir / "A folder" + "\n");
    // The fake manager saw no second call once its service name was dropped.
    EXPECT_EQ(manager.shown.size(), 1);
    // Clears the xdg-open override so later tests do not run the fake script.
    ToolTable::reset();
}
