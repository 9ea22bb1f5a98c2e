/*
 * Exercises password storage against a real Secret Service that a KeyringSession starts once for
 * the whole suite. Each item is checked from two sides: through KeychainPasswords, and through
 * secret-tool lookups that see what any other client would see. The suite fixture creates a
 * QCoreApplication only if none exists, then starts the keyring; both tests share that keyring and
 * the mount engine log. Each test uses freshly created Uuids, so its items and its log lines never
 * collide with another test's.
 */
#include <QCoreApplication>
#include <gtest/gtest.h>

#include "platform/FileOps.h"
#include "tests/MountAgent/Keyring.h"
#include "VelmoraMountAgent/MountEngineLog.h"
#include "VelmoraMountAgent/MountKeychain.h"

using namespace velmora;
using namespace velmora::mount;

namespace {
class Keychain : public testing::Test {
protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "KeychainTests";
        static char* argv[] = {name, nullptr};
        // Only one QCoreApplication may exist per process, so one is made only when none exists
        // yet; argc and argv are static because Qt keeps references to them for the application's
        // whole lifetime.
        if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
        // The session points DBUS_SESSION_BUS_ADDRESS at its private bus, so every keychain call
        // later in the suite reaches this keyring.
        keyring = new test::KeyringSession;
    }
    static void TearDownTestSuite() {
        delete keyring;
        keyring = nullptr;
    }
    // The whole mount engine log as text, or an empty string when it can't be read, in which case
    // every count is zero.
    static std::string log() { return fileops::readFile(mountEngineLogPath()).value_or(""); }
    static size_t count(const std::string& text, const std::string& what) {
        size_t n = 0;
        // The search resumes one character past each hit, so overlapping matches count too: "aa"
        // in "aaa" gives 2.
        for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
        return n;
    }
    static test::KeyringSession* keyring;
};
test::KeyringSession* Keychain::keyring = nullptr;
} // namespace

TEST_F(Keychain, TheApplicationKeepsOneItemPerConnectionUnderItsOwnService) {
    EXPECT_FALSE(keychain::isAgentProcess());
    EXPECT_EQ(keychain::service(), "us.orlent.Velmora.mount");
    KeychainPasswords app;
    auto id = Uuid::create();
    const std::string id36 = id.toString();

    // Storing twice under one id replaces the item, so only the second value, which has non-ASCII
    // text, may come back.
    app.storePassword("first", id);
    app.storePassword("pässwörd ✓", id);
    EXPECT_EQ(app.password(id), "pässwörd ✓");
    // The item as any Secret Service client sees it: service and account as given, UTF-8 data.
    EXPECT_EQ(keyring->lookup("us.orlent.Velmora.mount", id36), "pässwörd ✓");
    EXPECT_EQ(keyring->lookup("us.orlent.Velmora.mount.agent", id36), std::nullopt);

    // The application never reads the agent's items.
    KeychainPasswords agent(true);
    auto agentOnly = Uuid::create();
    agent.storePassword("agent's", agentOnly);
    // The agent's item lives only under the agent's service, so the application's lookup finds
    // nothing.
    EXPECT_EQ(app.password(agentOnly), std::nullopt);
    EXPECT_EQ(agent.password(agentOnly), "agent's");

    // An empty or absent password deletes; deleting again is harmless.
    app.storePassword(std::string(), id);
    EXPECT_EQ(app.password(id), std::nullopt);
    EXPECT_EQ(keyring->lookup("us.orlent.Velmora.mount", id36), std::nullopt);
    app.storePassword("again", id);
    app.storePassword(std::nullopt, id);
    EXPECT_EQ(app.password(id), std::nullopt);
    app.deletePassword(id);

    // The application's removal leaves the agent's item alone.
    app.deletePassword(agentOnly);
    EXPECT_EQ(agent.password(agentOnly), "agent's");
}

TEST_F(Keychain, TheAgentAdoptsTheApplicationsPasswordOnceAndRemovesBoth) {
    KeychainPasswords app(false), agent(true);
    auto id = Uuid::create();
    const std::string id36 = id.toString();
    // The exact line logged when the agent copies an item from the application's service into its
    // own; counting it shows whether adoption happened.
    const std::string adopted = "keychain: adopted " + id36 + " into us.orlent.Velmora.mount.agent";
    app.storePassword("from the app", id);

    // The agent finds nothing under its own service, so it falls back to the application's item
    // and copies it, leaving the original in place.
    EXPECT_EQ(agent.password(id), "from the app");
    EXPECT_EQ(keyring->lookup("us.orlent.Velmora.mount.agent", id36), "from the app");
    EXPECT_EQ(keyring->lookup("us.orlent.Velmora.mount", id36), "from the app"); // stays
    EXPECT_EQ(count(log(), adopted), 1u);
    EXPECT_EQ(agent.password(id), "from the app");
    EXPECT_EQ(count(log(), adopted), 1u) << "the second lookup finds the agent's own item";

    // Nothing under either service: nothing found, nothing adopted.
    EXPECT_EQ(agent.password(Uuid::create()), std::nullopt);

    // Deleting as the agent clears the item under both services, so a later agent lookup has
    // nothing left to adopt.
    agent.deletePassword(id);
    EXPECT_EQ(keyring->lookup("us.orlent.Velmora.mount.agent", id36), std::nullopt);
    EXPECT_EQ(keyring->lookup("us.orlent.Velmora.mount", id36), std::nullopt);
    EXPECT_EQ(agent.password(id), std::nullopt);
}
