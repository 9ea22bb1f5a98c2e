/*
 * Checks the pure helpers that turn a connection into rclone command lines and names, and that
 * read rclone's logs. Argument builders are compared whole against expected vectors.
 * RcloneCapabilities then filters them against the flags the installed rclone reports, and moves
 * the password into the environment. Further cases cover remote specs and their environment,
 * volume and mount point names, error text taken from log contents, and finding the existing mount
 * for a connection by its address.
 */
#include <gtest/gtest.h>

#include "VelmoraMountAgent/MountEngine.h"
#include "VelmoraMountAgent/RcloneService.h"

using namespace velmora;
using namespace velmora::mount;

namespace {
// Only the protocol, host "h", share and read-only flag are set, so the argument vectors differ
// only in those.
MountConnection sftp(std::string share, bool readOnly = false) {
    MountConnection c;
    c.proto = MountProtocol::sftp;
    c.host = "h";
    c.share = std::move(share);
    c.readOnly = readOnly;
    return c;
}
} // namespace

TEST(RcloneCommandLines, BridgeServerLineAsDesigned) {
    // The share is trimmed before it becomes the remote path (":sftp:/data"). The server listens
    // only on loopback at the given port, and the write cache, 5 s directory cache and two SFTP
    // connections follow the credentials.
    auto a = RcloneService::webDAVArguments(50123, "/w", sftp("  /data \t"), "/My Drive", "velmora", "PW");
    std::vector<std::string> expected = {"serve",
                                         "webdav",
                                         ":sftp:/data",
                                         "--addr",
                                         "127.0.0.1:50123",
                                         "--baseurl",
                                         "/My Drive",
                                         "--user",
                                         "velmora",
                                         "--pass",
                                         "PW",
                                         "--vfs-cache-mode",
                                         "writes",
                                         "--cache-dir",
                                         "/w",
                                         "--dir-cache-time",
                                         "5s",
                                         "--sftp-connections",
                                         "2"};
    EXPECT_EQ(a, expected);
    // Read-only adds "--read-only" at the end, giving 20 arguments instead of 19.
    auto ro = RcloneService::webDAVArguments(1, "/w", sftp("x", true), "/b", "u", "p");
    ASSERT_EQ(ro.size(), 20u);
    EXPECT_EQ(ro.back(), "--read-only");
}

TEST(RcloneCommandLines, InstalledRcloneDropsUnknownFlagsAndKeepsSecretsOffTheCommandLine) {
    // Needs a real rclone on the machine; the first assertion stops the test if its flag list
    // couldn't be read.
    auto& caps = RcloneCapabilities::installed();
    ASSERT_TRUE(caps.knows("--vfs-cache-mode")) << "rclone's flags could not be read";
    EXPECT_TRUE(caps.knows("--devname"));
    // adapt removes "--pass" and its value and returns the secret as RCLONE_PASS in the
    // environment, so the secret never appears among the arguments.
    auto a = caps.adapt(RcloneService::webDAVArguments(7, "/w", sftp("d", true), "/b", "velmora", "SECRET"));
    for (auto& arg : a.arguments) {
        EXPECT_NE(arg, "SECRET");
        EXPECT_NE(arg, "--pass");
    }
    // "--sftp-connections" and its value "2" are kept only when this rclone knows that flag, so
    // both counts follow the same condition.
    EXPECT_EQ(std::count(a.arguments.begin(), a.arguments.end(), "--sftp-connections"),
              caps.knows("--sftp-connections") ? 1 : 0);
    EXPECT_EQ(std::count(a.arguments.begin(), a.arguments.end(), "2"), caps.knows("--sftp-connections") ? 1 : 0);
    EXPECT_EQ(a.arguments.back(), "--read-only");
    EXPECT_EQ(a.environment, (Environment{{"RCLONE_PASS", "SECRET"}}));

    // With one known flag, an unknown flag is dropped together with the plain word after it, an
    // unknown flag followed by another flag is dropped alone, and the positional words before the
    // first flag are kept.
    RcloneCapabilities tiny({"--known"});
    auto t = tiny.adapt({"mount", ":ftp:", "/mp", "--unknown", "v", "--known", "k", "--flagonly", "--known"});
    EXPECT_EQ(t.arguments, (std::vector<std::string>{"mount", ":ftp:", "/mp", "--known", "k", "--known"}));
}

TEST(RcloneCommandLines, MountLineCarriesTheAddressAsDevice) {
    // The connection's URL is passed as --devname, which lets a mount later be matched to its
    // connection by address, as MountMatching does below.
    auto a = NetworkMounter::mountArguments(":ftp:/pub", "/run/media/u/pub", "/w", "ftp://h/pub", true, "/w/l.log");
    EXPECT_EQ(a, (std::vector<std::string>{"mount", ":ftp:/pub", "/run/media/u/pub", "--devname", "ftp://h/pub",
                                           "--cache-dir", "/w", "--vfs-cache-mode", "writes", "--dir-cache-time", "5s",
                                           "--log-file", "/w/l.log", "--read-only"}));
}

TEST(RcloneCommandLines, SecretsGoObscuredIntoTheEnvironment) {
    MountConnection c;
    c.proto = MountProtocol::ftp;
    c.host = " ftp.local ";
    c.port = 2121;
    c.share = "/pub";
    c.username = "bob";
    std::string msg;
    // The host is trimmed and the port kept in the device name. Host, port and user become
    // RCLONE_FTP_* variables, and the password is present but never in clear text.
    auto spec = NetworkMounter::remoteFor(c, std::string("hunter2"), &msg);
    ASSERT_TRUE(spec) << msg;
    EXPECT_EQ(spec->remote, ":ftp:/pub");
    EXPECT_EQ(spec->devname, "ftp://ftp.local:2121/pub");
    std::map<std::string, std::string> env(spec->environment.begin(), spec->environment.end());
    EXPECT_EQ(env["RCLONE_FTP_HOST"], "ftp.local");
    EXPECT_EQ(env["RCLONE_FTP_PORT"], "2121");
    EXPECT_EQ(env["RCLONE_FTP_USER"], "bob");
    EXPECT_NE(env["RCLONE_FTP_PASS"], "hunter2");
    EXPECT_FALSE(env["RCLONE_FTP_PASS"].empty());

    // AFP and NFS both get no remote spec; for NFS the message names the protocol.
    c.proto = MountProtocol::afp;
    EXPECT_FALSE(NetworkMounter::remoteFor(c, std::nullopt, &msg));
    c.proto = MountProtocol::nfs;
    EXPECT_FALSE(NetworkMounter::remoteFor(c, std::nullopt, &msg));
    EXPECT_NE(msg.find("NFS"), std::string::npos);
}

TEST(RcloneNames, VolumeNamesAndMountPointNames) {
    MountConnection c;
    c.name = "Work & Home";
    // Volume names drop characters such as '&' and '.' but keep spaces, so "Work & Home" leaves
    // two spaces. With no name, host and share are joined. A name with nothing left falls back to
    // "SFTP" for this default-constructed connection.
    EXPECT_EQ(RcloneService::volumeName(c), "Work  Home");
    c.name = "";
    c.host = "nas.local";
    c.share = "home";
    EXPECT_EQ(RcloneService::volumeName(c), "naslocalhome");
    c.name = "***";
    EXPECT_EQ(RcloneService::volumeName(c), "SFTP");

    struct Case {
        std::string share, name, host, expected;
    };
    // The share's first path component wins, then the name, then the host. Parentheses become '_',
    // the two-byte é becomes a single '_', and ".." falls back to "Mount".
    const Case cases[] = {{"Media/Movies", "", "h", "Media"},    {"/export/data/", "", "h", "export"},
                          {"", "My NAS (2)", "h", "My NAS _2_"}, {"", "", "nas.local", "nas.local"},
                          {"/", "", "nas.local", "nas.local_"},  {"..", "", "h", "Mount"},
                          {"Caf\xC3\xA9", "", "h", "Caf_"}};
    for (auto& k : cases) {
        MountConnection m;
        m.share = k.share;
        m.name = k.name;
        m.host = k.host;
        EXPECT_EQ(MountEngineLocal::mountPointName(m), k.expected) << k.share << "|" << k.name;
    }
}

TEST(RcloneErrors, LogRulesInOrder) {
    const std::string fb = "fallback";
    struct Case {
        std::string log, expected;
    };
    // Rules are tried in order over the whole log, so the first case reports authentication even
    // though "connection refused" also appears. Otherwise the last line naming an error is
    // returned trimmed, and the fallback is used when nothing matches.
    const Case cases[] = {
        {"x auth\nconnection refused\nfail", "SFTP authentication failed — check the username and password."},
        {"ssh: unable to authenticate", "SFTP authentication failed — check the username and password."},
        {"dial tcp: lookup nowhere: no such host", "That server address couldn’t be found."},
        {"dial tcp 127.0.0.1:1: connect: connection refused",
         "The server refused the connection — is SFTP running on that port?"},
        {"read: i/o timeout", "The server didn’t respond (timed out)."},
        {"a Failed one\n  later error here \t\nplain\n", "later error here"},
        {"nothing to see", fb},
        {"couldn't connect SSH: ssh: handshake failed: knownhosts: key mismatch", KnownHosts::changedText},
    };
    for (auto& k : cases) EXPECT_EQ(RcloneService::errorTextFromLog(k.log, fb), k.expected) << k.log;
    // With false as the third argument the text does not name SFTP: an FTP 530 reply and an SMB
    // logon error both map to the general authentication message.
    for (const char* text : {"530 Login incorrect.", "couldn't connect SMB: response error: The attempted logon is "
                                                     "invalid. This is either due to a bad username or authentication "
                                                     "information."})
        EXPECT_EQ(RcloneService::errorTextFromLog(text, fb, false),
                  "Authentication failed — check the username and password.");
    // A log file that can't be read gives the fallback.
    EXPECT_EQ(RcloneService::errorText("/nonexistent/log", fb), fb);
}

TEST(MountMatching, AddressDecidesNeverTheNameAlone) {
    MountConnection c;
    c.host = "NAS";
    c.share = "/Media/";
    // Matching goes by the address recorded for each mount. The first mount's directory name
    // matches the share, but its host differs, so the second mount wins. The host compares
    // case-insensitively, the share's slashes are ignored, and a name alone never matches.
    std::vector<MountInfo> mounts = {{"/run/media/u/media", "media", "smb://other/media", "fuse.rclone"},
                                     {"/run/media/u/m2", "m2", "smb://nas/media", "fuse.rclone"}};
    EXPECT_EQ(MountEngineLocal::findMountPoint(c, mounts), "/run/media/u/m2");
    c.share = "";
    EXPECT_EQ(MountEngineLocal::findMountPoint(c, mounts), "/run/media/u/m2");
    c.host = "third";
    c.name = "media";
    EXPECT_EQ(MountEngineLocal::findMountPoint(c, mounts), std::nullopt);

    // Two servers on one host, on different ports, each with a share of the same name.
    MountConnection f;
    f.proto = MountProtocol::ftp;
    f.host = "127.0.0.1";
    f.share = "share";
    std::vector<MountInfo> servers = {{"/run/media/u/a", "a", "ftp://127.0.0.1:2121/share", "fuse.rclone"},
                                      {"/run/media/u/b", "b", "ftp://127.0.0.1/share", "fuse.rclone"}};
    struct Case {
        std::optional<int64_t> port;
        std::optional<std::string> expected;
    } cases[] = {{2121, "/run/media/u/a"}, {std::nullopt, "/run/media/u/b"}, {21, "/run/media/u/b"}, {2122, {}}};
    for (const auto& k : cases) {
        f.port = k.port;
        EXPECT_EQ(MountEngineLocal::findMountPoint(f, servers), k.expected) << k.port.value_or(-1);
    }
}
