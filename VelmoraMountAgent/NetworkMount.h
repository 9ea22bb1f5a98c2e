#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Uuid.h"

// The network-drive model shared by the agent and the application: protocols, saved drives, their
// live states and the snapshot the agent hands out, with their JSON forms.
namespace velmora::mount {

using Json = nlohmann::json;

enum class MountProtocol { smb, afp, nfs, ftp, webdav, sftp };

const std::array<MountProtocol, 6>& allProtocols();
std::string_view rawValue(MountProtocol p);
std::optional<MountProtocol> protocolFromRaw(std::string_view raw);
std::string_view scheme(MountProtocol p);
int defaultPort(MountProtocol p);

// Spaces and tabs (not line breaks) removed at both ends.
std::string trimBlanks(std::string_view s);
// A URL path with every byte outside the unreserved and sub-delimiter characters (and "/", ":",
// "@") percent-encoded.
std::string percentEncodePath(std::string_view s);

struct MountConnection {
    Uuid id = Uuid::create();
    std::string name;
    MountProtocol proto = MountProtocol::smb;
    std::string host;
    std::optional<int64_t> port;
    std::string share;
    std::string username;
    std::string domain;
    bool useGuest = false;
    bool autoConnect = false;
    bool readOnly = false;

    bool operator==(const MountConnection&) const = default;

    // "host/share" as shown in lists and logs.
    std::string displayAddress() const;
    // scheme://host[:port]/share, the port only when it is not the protocol's default; nothing
    // when the parts do not make a URL.
    std::optional<std::string> url() const;
    // The trimmed host (nothing when empty).
    std::optional<std::string> urlHost() const;
    // "DOMAIN;user", "user", or nothing (guest, or no user name).
    std::optional<std::string> accountName() const;
    bool isValid() const;
};

struct MountState {
    enum class Kind { disconnected, connecting, connected, failed, unavailable, waiting };
    Kind kind = Kind::disconnected;
    std::string text; // the mount point (connected) or the message (failed, unavailable, waiting)

    static MountState disconnected() { return {Kind::disconnected, {}}; }
    static MountState connecting() { return {Kind::connecting, {}}; }
    static MountState connected(std::string mountPoint) { return {Kind::connected, std::move(mountPoint)}; }
    static MountState failed(std::string message) { return {Kind::failed, std::move(message)}; }
    static MountState unavailable(std::string message) { return {Kind::unavailable, std::move(message)}; }
    static MountState waiting(std::string message) { return {Kind::waiting, std::move(message)}; }

    bool is(Kind k) const { return kind == k; }
    bool operator==(const MountState&) const = default;
    std::string describe() const; // "connected(/path)", "failed(message)", "disconnected"
};

std::string_view kindName(MountState::Kind k);

struct MountSnapshot {
    std::vector<MountConnection> connections;
    std::map<Uuid, MountState> stateByID;
    bool networkSatisfied = true;
};

// JSON forms. Readers throw json::DecodeError on anything they do not accept.
Json toJson(const MountConnection& c);
MountConnection connectionFromJson(const Json& j);
Json toJson(const MountState& s);
MountState stateFromJson(const Json& j);
// stateByID is an object keyed by the connection id's upper-case UUID text.
Json toJson(const MountSnapshot& s);
MountSnapshot snapshotFromJson(const Json& j);

// The saved drives ("mounts.json" in the app's Application Support folder): a JSON array.
std::string connectionsFilePath();

struct LoadedConnections {
    std::vector<MountConnection> connections; // every record that could be read, in file order
    bool missing = false;                     // no file (or no readable file)
    std::optional<std::string> setAsidePath;  // where a file with unreadable parts was moved
    size_t badRecords = 0;
};
// Reads the store. A record that does not decode is skipped and the whole file is set aside
// (renamed, never overwritten), so the next save cannot lose what could not be read.
LoadedConnections loadConnections(const std::string& path);
bool saveConnections(const std::string& path, const std::vector<MountConnection>& connections);

} // namespace velmora::mount
