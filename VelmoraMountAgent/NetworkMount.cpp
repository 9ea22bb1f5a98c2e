/*
 * Implements the network-drive model: a protocol table, address and URL building, validity rules,
 * JSON forms of connections, states and snapshots, and the saved-connections file. The protocol
 * rows and the kind-name array are indexed by enum value, so both follow the declaration order of
 * MountProtocol and MountState::Kind. The decoders throw on the first field they reject.
 * loadConnections instead catches each record, keeps the ones that decode and sets the file aside
 * when any did not.
 */
#include "VelmoraMountAgent/NetworkMount.h"

#include <algorithm>
#include <set>

#include "platform/FileOps.h"
#include "platform/Json.h"
#include "platform/Places.h"

namespace velmora::mount {

namespace {
// One row per protocol: its JSON name, its URL scheme and the port that is left out of URLs.
struct ProtocolRow {
    MountProtocol proto;
    std::string_view raw, scheme;
    int port;
};
// Rows are in MountProtocol order because row() indexes by the enum's value; webdav builds https
// URLs with 443 as the default.
constexpr ProtocolRow kProtocols[] = {
    {MountProtocol::smb, "smb", "smb", 445},         {MountProtocol::afp, "afp", "afp", 548},
    {MountProtocol::nfs, "nfs", "nfs", 2049},        {MountProtocol::ftp, "ftp", "ftp", 21},
    {MountProtocol::webdav, "webdav", "https", 443}, {MountProtocol::sftp, "sftp", "sftp", 22},
};
const ProtocolRow& row(MountProtocol p) { return kProtocols[size_t(p)]; }

// A string made only of the given characters, or an empty one, gives an empty result.
std::string trimChars(std::string_view s, std::string_view chars) {
    size_t b = s.find_first_not_of(chars);
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(chars);
    return std::string(s.substr(b, e - b + 1));
}

// isalnum gets an unsigned char; in the C locale, bytes from 0x80 up are not alphanumeric and so
// are escaped.
bool isUnreservedPathByte(unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/' || c == '!' || c == '$' ||
           c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' || c == ',' || c == ';' || c == '=' ||
           c == ':' || c == '@';
}

bool validHost(std::string_view h) {
    if (h.empty()) return false;
    // The bracketed form is an IPv6 literal: only hex digits, ':' and '.' may stand between the
    // brackets.
    if (h.front() == '[' && h.back() == ']') {
        return std::all_of(h.begin() + 1, h.end() - 1,
                           [](unsigned char c) { return std::isxdigit(c) || c == ':' || c == '.'; });
    }
    // Plain hosts refuse ':', '/', '@' and blanks, so no port, path or user part can enter the URL
    // through the host field; bytes from 0x80 up are allowed for non-ASCII names.
    return std::all_of(h.begin(), h.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c >= 0x80;
    });
}

// Kept in MountState::Kind order: kindName indexes it and stateFromJson searches it.
const char* kindRaw[] = {"disconnected", "connecting", "connected", "failed", "unavailable", "waiting"};
} // namespace

// Each escaped byte becomes '%' and two upper-case hex digits: "a b/é" in UTF-8 becomes
// "a%20b/%C3%A9", and the slash is kept.
std::string percentEncodePath(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (isUnreservedPathByte(c))
            out += char(c);
        else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

const std::array<MountProtocol, 6>& allProtocols() {
    static const std::array<MountProtocol, 6> all = {MountProtocol::smb, MountProtocol::afp,    MountProtocol::nfs,
                                                     MountProtocol::ftp, MountProtocol::webdav, MountProtocol::sftp};
    return all;
}
std::string_view rawValue(MountProtocol p) { return row(p).raw; }
// The match is exact and case-sensitive; any other text gives nothing.
std::optional<MountProtocol> protocolFromRaw(std::string_view raw) {
    for (auto& r : kProtocols)
        if (r.raw == raw) return r.proto;
    return std::nullopt;
}
std::string_view scheme(MountProtocol p) { return row(p).scheme; }
int defaultPort(MountProtocol p) { return row(p).port; }

std::string trimBlanks(std::string_view s) { return trimChars(s, " \t"); }

std::string MountConnection::displayAddress() const {
    // An empty host shows as "server". The share loses slashes at both ends only, so host "nas"
    // with share "/media/" gives "nas/media".
    std::string h = host.empty() ? "server" : host;
    if (share.empty()) return h;
    return h + "/" + trimChars(share, "/");
}

std::optional<std::string> MountConnection::urlHost() const {
    auto h = trimBlanks(host);
    if (h.empty()) return std::nullopt;
    return h;
}

std::optional<std::string> MountConnection::url() const {
    auto h = urlHost();
    if (!h || !validHost(*h)) return std::nullopt;
    std::string out = std::string(scheme(proto)) + "://" + *h;
    if (port && *port != defaultPort(proto)) out += ":" + std::to_string(*port);
    std::string path = trimBlanks(share);
    // An empty share still gives the root path, and a share without a leading slash gets one, so a
    // path always follows the host.
    if (path.empty()) path = "/";
    if (path.front() != '/') path.insert(path.begin(), '/');
    return out + percentEncodePath(path);
}

std::optional<std::string> MountConnection::accountName() const {
    // A guest connection has no account even when a user name is saved; domain "WORK" with user
    // "me" gives "WORK;me".
    if (useGuest) return std::nullopt;
    auto u = trimBlanks(username);
    if (u.empty()) return std::nullopt;
    auto d = trimBlanks(domain);
    if (d.empty()) return u;
    return d + ";" + u;
}

bool MountConnection::isValid() const {
    if (trimBlanks(host).empty()) return false;
    // smb, nfs and webdav need a share that is more than slashes and spaces.
    if ((proto == MountProtocol::smb || proto == MountProtocol::nfs || proto == MountProtocol::webdav) &&
        trimChars(share, "/ ").empty())
        return false;
    // A guest needs no user name, and neither does nfs or ftp; a non-guest afp, sftp, smb or
    // webdav connection does.
    if (useGuest) return true;
    if (proto == MountProtocol::nfs || proto == MountProtocol::ftp) return true;
    return !trimBlanks(username).empty();
}

// Indexes kindRaw by the enum's value, so k must be a declared Kind.
std::string_view kindName(MountState::Kind k) { return kindRaw[size_t(k)]; }

std::string MountState::describe() const {
    std::string k(kindName(kind));
    // Kinds that carry no text print as the bare name.
    if (kind == Kind::disconnected || kind == Kind::connecting) return k;
    return k + "(" + text + ")";
}

Json toJson(const MountConnection& c) {
    Json j = Json::object();
    j["id"] = c.id.toString();
    j["name"] = c.name;
    j["proto"] = std::string(rawValue(c.proto));
    j["host"] = c.host;
    // An unset port is left out of the object entirely.
    if (c.port) j["port"] = *c.port;
    j["share"] = c.share;
    j["username"] = c.username;
    j["domain"] = c.domain;
    j["useGuest"] = c.useGuest;
    j["autoConnect"] = c.autoConnect;
    j["readOnly"] = c.readOnly;
    return j;
}

MountConnection connectionFromJson(const Json& j) {
    using namespace velmora::json;
    // Every field except port is required; the id read here replaces the fresh one made by the
    // member's default initializer.
    if (!j.is_object()) throw DecodeError("a connection is an object");
    MountConnection c;
    c.id = requireUuid(j, "id");
    c.name = requireString(j, "name");
    auto proto = protocolFromRaw(requireString(j, "proto"));
    if (!proto) throw DecodeError("unknown protocol");
    c.proto = *proto;
    c.host = requireString(j, "host");
    c.port = optionalInt64(j, "port");
    c.share = requireString(j, "share");
    c.username = requireString(j, "username");
    c.domain = requireString(j, "domain");
    c.useGuest = requireBool(j, "useGuest");
    c.autoConnect = requireBool(j, "autoConnect");
    c.readOnly = requireBool(j, "readOnly");
    return c;
}

Json toJson(const MountState& s) {
    Json j = Json::object();
    j["kind"] = std::string(kindName(s.kind));
    // The text is stored under "mountPoint" for connected and under "message" for failed,
    // unavailable and waiting; disconnected and connecting store none.
    switch (s.kind) {
    case MountState::Kind::connected: j["mountPoint"] = s.text; break;
    case MountState::Kind::failed:
    case MountState::Kind::unavailable:
    case MountState::Kind::waiting: j["message"] = s.text; break;
    default: break;
    }
    return j;
}

MountState stateFromJson(const Json& j) {
    using namespace velmora::json;
    if (!j.is_object()) throw DecodeError("a state is an object");
    auto kind = requireString(j, "kind");
    // The kind is found by its position in kindRaw and cast back to Kind, which depends on both
    // sharing one order.
    for (size_t i = 0; i < std::size(kindRaw); ++i) {
        if (kind != kindRaw[i]) continue;
        MountState s{MountState::Kind(i), {}};
        if (s.kind == MountState::Kind::connected)
            s.text = requireString(j, "mountPoint");
        else if (s.kind == MountState::Kind::failed || s.kind == MountState::Kind::unavailable ||
                 s.kind == MountState::Kind::waiting)
            s.text = requireString(j, "message");
        return s;
    }
    throw DecodeError("unknown state kind");
}

Json toJson(const MountSnapshot& s) {
    Json list = Json::array();
    for (auto& c : s.connections) list.push_back(toJson(c));
    Json states = Json::object();
    for (auto& [id, st] : s.stateByID) states[id.toString()] = toJson(st);
    return Json{{"connections", list}, {"stateByID", states}, {"networkSatisfied", s.networkSatisfied}};
}

MountSnapshot snapshotFromJson(const Json& j) {
    using namespace velmora::json;
    if (!j.is_object()) throw DecodeError("a snapshot is an object");
    MountSnapshot s;
    const Json& list = require(j, "connections");
    if (!list.is_array()) throw DecodeError("connections is an array");
    // One connection that fails to decode fails the whole snapshot, unlike loadConnections, which
    // skips bad records.
    for (auto& c : list) s.connections.push_back(connectionFromJson(c));
    const Json& states = require(j, "stateByID");
    if (!states.is_object()) throw DecodeError("stateByID is an object");
    for (auto& [key, value] : states.items()) {
        // A key that does not parse as a UUID also fails the whole snapshot.
        auto id = Uuid::parse(key);
        if (!id) throw DecodeError("stateByID key is not a UUID");
        s.stateByID[*id] = stateFromJson(value);
    }
    s.networkSatisfied = requireBool(j, "networkSatisfied");
    return s;
}

std::string connectionsFilePath() { return places::joinPath(places::applicationSupportDirectory(), "mounts.json"); }

LoadedConnections loadConnections(const std::string& path) {
    LoadedConnections out;
    auto text = fileops::readFile(path);
    // An unreadable path counts as missing. If something does exist there (checked without
    // following a symlink), it is moved aside so that a later save cannot replace it.
    if (!text) {
        out.missing = true;
        if (fileops::existsNoFollow(path)) out.setAsidePath = fileops::setAsideUnreadable(path);
        return out;
    }
    Json root;
    try {
        // Text that is not JSON, or JSON that is not an array, is set aside and gives no
        // connections, with missing left false.
        root = json::parse(*text);
    } catch (const std::exception&) {
        out.setAsidePath = fileops::setAsideUnreadable(path);
        return out;
    }
    if (!root.is_array()) {
        out.setAsidePath = fileops::setAsideUnreadable(path);
        return out;
    }
    // Each record decodes on its own and a failure is only counted: a file with two good records
    // and one bad one returns the two and is set aside.
    for (auto& record : root) {
        try {
            out.connections.push_back(connectionFromJson(record));
        } catch (const std::exception&) {
            ++out.badRecords;
        }
    }
    if (out.badRecords) out.setAsidePath = fileops::setAsideUnreadable(path);
    return out;
}

bool saveConnections(const std::string& path, const std::vector<MountConnection>& connections) {
    Json list = Json::array();
    for (auto& c : connections) list.push_back(toJson(c));
    // The whole list is rewritten, and the result is what the atomic write reports.
    return fileops::writeFileAtomically(path, json::encode(list));
}

} // namespace velmora::mount
