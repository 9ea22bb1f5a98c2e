/*
 * Checks the connection model, its JSON forms, the saved connections file, the agent protocol
 * table and the mount engine log file. MountConnection values are built by a small helper and
 * compared whole, so a round trip shows that every field survives. The store and log tests touch
 * real files. The store test works in a temporary directory. The log test uses the log's fixed
 * path: it deletes the files there first, lowers the size cap to force rotation, then sets the cap
 * back to 0.
 */
#include <fstream>
#include <gtest/gtest.h>

#include "platform/FileOps.h"
#include "platform/Json.h"
#include "shared/AgentProtocol.h"
#include "tests/support/TestSupport.h"
#include "VelmoraMountAgent/MountEngineLog.h"
#include "VelmoraMountAgent/NetworkMount.h"

using namespace velmora;
using namespace velmora::mount;

namespace {
// Only the protocol, host and share are set; every other field keeps its default, so the cases
// differ only in what they pass.
MountConnection make(MountProtocol p, std::string host, std::string share) {
    MountConnection c;
    c.proto = p;
    c.host = std::move(host);
    c.share = std::move(share);
    return c;
}
} // namespace

TEST(MountModel, DisplayAddressAndUrl) {
    struct Case {
        MountProtocol proto;
        std::string host, share;
        std::optional<int64_t> port;
        std::string display;
        std::optional<std::string> url;
    };
    // Display text keeps the host as typed: host alone for an empty share, otherwise host and
    // share with the share's outer slashes dropped ("/media/" gives "nas/media", "/" gives
    // "nas/"), and "server" with no host. The URL trims the host, keeps the share's slashes, omits
    // a port equal to the scheme's default (445, 443) but writes 1445, percent-encodes a space,
    // and is absent with no host or a host containing a space.
    const Case cases[] = {
        {MountProtocol::smb, "", "", {}, "server", std::nullopt},
        {MountProtocol::smb, "nas", "/media/", {}, "nas/media", "smb://nas/media/"},
        {MountProtocol::smb, "nas", "/", {}, "nas/", "smb://nas/"},
        {MountProtocol::smb, "nas", "media", 445, "nas/media", "smb://nas/media"},
        {MountProtocol::smb, "nas", "media", 1445, "nas/media", "smb://nas:1445/media"},
        {MountProtocol::smb, " nas\t", "", {}, " nas\t", "smb://nas/"},
        {MountProtocol::webdav, "dav.example", "files", 443, "dav.example/files", "https://dav.example/files"},
        {MountProtocol::sftp, "h", "my docs", {}, "h/my docs", "sftp://h/my%20docs"},
        {MountProtocol::ftp, "bad host", "x", {}, "bad host/x", std::nullopt},
    };
    for (auto& k : cases) {
        auto c = make(k.proto, k.host, k.share);
        c.port = k.port;
        EXPECT_EQ(c.displayAddress(), k.display) << k.host << "|" << k.share;
        EXPECT_EQ(c.url(), k.url) << k.host << "|" << k.share;
    }
}

TEST(MountModel, AccountNameAndValidity) {
    auto c = make(MountProtocol::smb, "nas", "media");
    c.username = "  bob ";
    c.domain = " CORP\t";
    // The domain and user name are trimmed and joined as domain;user. Guest access, or a user name
    // of blanks only, gives no account at all.
    EXPECT_EQ(c.accountName(), "CORP;bob");
    c.useGuest = true;
    EXPECT_EQ(c.accountName(), std::nullopt);
    c.useGuest = false;
    c.username = "   ";
    EXPECT_EQ(c.accountName(), std::nullopt);

    // FTP is valid with no share, SMB is not valid with a share of just "/", SFTP is not valid
    // without a share, guest WebDAV is valid, and a host of spaces fails.
    EXPECT_TRUE(make(MountProtocol::ftp, "h", "").isValid());
    EXPECT_FALSE(make(MountProtocol::smb, "h", "/").isValid());
    EXPECT_FALSE(make(MountProtocol::sftp, "h", "").isValid());
    auto guest = make(MountProtocol::webdav, "h", "dav");
    guest.useGuest = true;
    EXPECT_TRUE(guest.isValid());
    EXPECT_FALSE(make(MountProtocol::nfs, "  ", "x").isValid());
}

TEST(MountModel, JsonRoundTripAndStrictReading) {
    auto c = make(MountProtocol::sftp, "h", "/data");
    c.name = "Büro — drive";
    c.port = 2222;
    c.readOnly = true;
    EXPECT_EQ(connectionFromJson(toJson(c)), c);
    auto j = toJson(c);
    EXPECT_EQ(j["id"], c.id.toString()); // upper-case text

    // A missing port and a null port both read as no port, whereas a missing readOnly or an
    // unknown protocol name throws DecodeError.
    j.erase("port");
    EXPECT_EQ(connectionFromJson(j).port, std::nullopt);
    j["port"] = nullptr;
    EXPECT_EQ(connectionFromJson(j).port, std::nullopt);
    auto noRo = toJson(c);
    noRo.erase("readOnly");
    EXPECT_THROW(connectionFromJson(noRo), json::DecodeError);
    auto badProto = toJson(c);
    badProto["proto"] = "gopher";
    EXPECT_THROW(connectionFromJson(badProto), json::DecodeError);

    // A connected state without its mountPoint is rejected, while a disconnected state ignores an
    // extra message. Every state kind must survive a round trip, and the connected form carries
    // exactly the two keys shown.
    EXPECT_THROW(stateFromJson(json::Json{{"kind", "connected"}}), json::DecodeError);
    EXPECT_EQ(stateFromJson(json::Json{{"kind", "disconnected"}, {"message", "x"}}), MountState::disconnected());
    for (auto s : {MountState::connected("/m"), MountState::failed("f"), MountState::waiting("w"),
                   MountState::unavailable("u"), MountState::connecting()})
        EXPECT_EQ(stateFromJson(toJson(s)), s);
    EXPECT_EQ(toJson(MountState::connected("/m")), (json::Json{{"kind", "connected"}, {"mountPoint", "/m"}}));

    MountSnapshot snap;
    snap.connections = {c};
    snap.stateByID[c.id] = MountState::connected("/run/media/x/data");
    snap.networkSatisfied = false;
    // The snapshot passes through encoded text and back, so the states keyed by id and the false
    // network flag must survive real serialisation, not just the Json object.
    auto back = snapshotFromJson(json::parse(json::encode(toJson(snap))));
    EXPECT_EQ(back.connections, snap.connections);
    EXPECT_EQ(back.stateByID, snap.stateByID);
    EXPECT_FALSE(back.networkSatisfied);
}

TEST(MountStore, OneBadRecordSetsTheFileAsideAndKeepsTheOthers) {
    test::TempDir dir;
    std::string path = dir / "mounts.json";
    auto a = make(MountProtocol::smb, "nas", "a");
    auto b = make(MountProtocol::ftp, "ftp", "b");
    ASSERT_TRUE(saveConnections(path, {a, b}));
    auto loaded = loadConnections(path);
    EXPECT_EQ(loaded.connections, (std::vector<MountConnection>{a, b}));
    EXPECT_FALSE(loaded.setAsidePath);

    auto list = json::Json::array({toJson(a), toJson(b)});
    // Removing the required readOnly makes only the second record fail. The loader keeps the first
    // record, counts one bad record and moves the file aside with its bytes unchanged, so the
    // original path no longer exists.
    list[1].erase("readOnly");
    test::writeFile(path, json::encode(list));
    loaded = loadConnections(path);
    EXPECT_EQ(loaded.connections, std::vector<MountConnection>{a});
    EXPECT_EQ(loaded.badRecords, 1u);
    ASSERT_TRUE(loaded.setAsidePath);
    EXPECT_FALSE(fileops::exists(path));
    EXPECT_EQ(fileops::readFile(*loaded.setAsidePath), json::encode(list)); // nothing lost

    // Unparseable text also yields no connections and is set aside; a file that was never there is
    // reported as missing instead.
    test::writeFile(path, "not json");
    loaded = loadConnections(path);
    EXPECT_TRUE(loaded.connections.empty());
    EXPECT_TRUE(loaded.setAsidePath);
    EXPECT_TRUE(loadConnections(dir / "none.json").missing);
}

TEST(AgentProtocolDecl, FifteenOperationsInOrderAndArgumentChecks) {
    auto& ops = agentproto::agentProtocol();
    // The table order is fixed, so indexes 3 and 14 are checked by selector. addConnection's
    // second argument may be null or a string but must be present, and connect's first argument
    // must be UUID text.
    ASSERT_EQ(ops.size(), 15u);
    EXPECT_EQ(ops[3].selector, "addConnection:password::");
    EXPECT_EQ(ops[14].selector, "runSyncJob::");
    auto* add = agentproto::findAgentOperation("addConnection:password::");
    ASSERT_NE(add, nullptr);
    EXPECT_TRUE(agentproto::conforms(add->arguments, json::Json::array({"{}", nullptr})));
    EXPECT_TRUE(agentproto::conforms(add->arguments, json::Json::array({"{}", "pw"})));
    EXPECT_FALSE(agentproto::conforms(add->arguments, json::Json::array({"{}"})));
    auto* connect = agentproto::findAgentOperation("connect:userInitiated::");
    EXPECT_FALSE(agentproto::conforms(connect->arguments, json::Json::array({"not-a-uuid", true})));
    EXPECT_TRUE(agentproto::conforms(connect->arguments, json::Json::array({Uuid::create().toString(), false})));
}

TEST(MountEngineLogFile, LinesInOrderUtf8AndRotationAtTheCap) {
    std::string path = mountEngineLogPath();
    // Both the live log and its rotated .1 copy are removed, so the text read back holds only this
    // test's lines.
    std::remove(path.c_str());
    std::remove((path + ".1").c_str());
    mountEngineLog("autoConnect ON→OFF for Büro — expected");
    mountEngineLog("second");
    auto text = fileops::readFile(path);
    ASSERT_TRUE(text);
    auto first = text->find("autoConnect ON→OFF for Büro — expected\n");
    ASSERT_NE(first, std::string::npos);
    EXPECT_LT(first, text->find(" second\n"));
    // Each line starts with a UTC timestamp: a dash at index 4 after the year, and "Z " right
    // before the message.
    EXPECT_EQ((*text)[4], '-');
    EXPECT_EQ(text->substr(first - 2, 2), "Z ");

    // Each message is 26 or 27 bytes before its timestamp, so twenty of them overflow a 300-byte
    // cap and rotate the file to .1. Both files must stay within the cap, and the newest line must
    // be in the live file.
    setMountEngineLogCapForTesting(300);
    for (int i = 0; i < 20; ++i) mountEngineLog("line " + std::to_string(i) + std::string(20, '.'));
    setMountEngineLogCapForTesting(0);
    auto now = fileops::readFile(path), old = fileops::readFile(path + ".1");
    ASSERT_TRUE(now && old);
    EXPECT_LE(now->size(), 300u);
    EXPECT_LE(old->size(), 300u);
    EXPECT_NE(now->find("line 19"), std::string::npos);
}
