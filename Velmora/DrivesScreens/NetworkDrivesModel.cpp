/*
 * Shows the mount manager's network connections as QML rows and hands the screen's edits back to
 * the manager's engine. NetworkDrivesModel only relays the rows' signals. NetworkDriveRows gets
 * its manager from the app state's "mounts" property and keeps its own copies of the connections
 * and states. A connections change triggers a full model reset, while a state change only re-reads
 * the states. Adds, updates and removals run one at a time on a single-thread pool that the
 * destructor waits for, and connecting or disconnecting runs on Qt's global pool.
 */
#include "Velmora/DrivesScreens/NetworkDrivesModel.h"

#include <charconv>

#include <QStandardPaths>
#include <QtConcurrent/QtConcurrentRun>

#include "Velmora/Scan/ScanText.h"
#include "Velmora/Services/MountManager.h"

namespace velmora {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// Position of the protocol in allProtocols(), the index the protocol menu uses; an unlisted
// protocol falls back to 0, the same fallback connectionFrom uses for an out-of-range index.
int protoIndex(mount::MountProtocol p) {
    const auto& all = mount::allProtocols();
    for (size_t i = 0; i < all.size(); ++i)
        if (all[i] == p) return int(i);
    return 0;
}

} // namespace

NetworkDrivesModel::NetworkDrivesModel(QObject* parent) : QObject(parent) {
    connect(&rows_, &NetworkDriveRows::appStateChanged, this, &NetworkDrivesModel::appStateChanged);
    connect(&rows_, &NetworkDriveRows::countChanged, this, &NetworkDrivesModel::countChanged);
    connect(&rows_, &NetworkDriveRows::networkSatisfiedChanged, this, &NetworkDrivesModel::networkSatisfiedChanged);
}

// One thread makes queued edits run strictly in the order they were started, so an update cannot
// overtake the add before it.
NetworkDriveRows::NetworkDriveRows(QObject* parent) : QAbstractListModel(parent) { edits_.setMaxThreadCount(1); }

// Blocks until queued edits finish, since each one holds a raw pointer to the manager.
NetworkDriveRows::~NetworkDriveRows() { edits_.waitForDone(); }

// Setting the same object again does nothing; the manager is null when the state is null or its
// "mounts" property holds no MountManager.
void NetworkDriveRows::setAppState(QObject* state) {
    if (state == appState_) return;
    appState_ = state;
    setManager(state ? state->property("mounts").value<MountManager*>() : nullptr);
    emit appStateChanged();
}

void NetworkDriveRows::setManager(MountManager* manager) {
    // Cuts every link from the old manager to these rows before switching, so a replaced manager's
    // signals stop arriving.
    if (manager_) disconnect(manager_, nullptr, this, nullptr);
    manager_ = manager;
    if (manager_) {
        connect(manager_, &MountManager::connectionsChanged, this, &NetworkDriveRows::reload);
        connect(manager_, &MountManager::statesChanged, this, &NetworkDriveRows::reloadStates);
        connect(manager_, &MountManager::networkSatisfiedChanged, this, &NetworkDriveRows::networkSatisfiedChanged);
    }
    // Reloads even for a null manager, which empties the rows; networkSatisfied is signalled
    // because its value depends on which manager is set.
    reload();
    emit networkSatisfiedChanged();
}

void NetworkDriveRows::reload() {
    beginResetModel();
    connections_ = manager_ ? manager_->connections() : std::vector<mount::MountConnection>{};
    states_ = manager_ ? manager_->stateByID() : std::map<Uuid, mount::MountState>{};
    endResetModel();
    emit countChanged();
}

// Only the states change, so a dataChanged over every row keeps the delegates instead of resetting
// them; it is skipped when there are no rows, because index(-1) would be invalid.
void NetworkDriveRows::reloadStates() {
    if (!manager_) return;
    states_ = manager_->stateByID();
    if (!connections_.empty()) emit dataChanged(index(0), index(int(connections_.size()) - 1));
}

bool NetworkDriveRows::rcloneAvailable() { return !QStandardPaths::findExecutable(QStringLiteral("rclone")).isEmpty(); }

// With no manager the network counts as satisfied.
bool NetworkDriveRows::networkSatisfied() const { return !manager_ || manager_->networkSatisfied(); }

int NetworkDriveRows::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(connections_.size());
}

mount::MountState NetworkDriveRows::stateOf(const Uuid& id) const {
    auto it = states_.find(id);
    // A connection with no recorded state reads as disconnected.
    return it == states_.end() ? mount::MountState::disconnected() : it->second;
}

QString NetworkDriveRows::title(const mount::MountConnection& c) {
    return q(c.name.empty() ? c.displayAddress() : c.name);
}

// Connected shows the state's text, the mount point as MountPointRole uses it; failed, unavailable
// and waiting show the state's own message unchanged.
QString NetworkDriveRows::statusText(const mount::MountState& s) {
    using K = mount::MountState::Kind;
    switch (s.kind) {
    case K::connected: return QStringLiteral("Connected · ") + q(s.text);
    case K::connecting: return QStringLiteral("Working…");
    case K::disconnected: return QStringLiteral("Not connected");
    case K::failed:
    case K::unavailable:
    case K::waiting: return q(s.text);
    }
    return {};
}

QVariant NetworkDriveRows::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= int(connections_.size())) return {};
    const auto& c = connections_[size_t(index.row())];
    switch (role) {
    case DriveIdRole: return q(c.id.toString());
    case TitleRole: return title(c);
    case AddressRole: return q(std::string(mount::scheme(c.proto)) + "://" + c.displayAddress());
    case ProtoIndexRole: return protoIndex(c.proto);
    case StateKindRole: return q(std::string(mount::kindName(stateOf(c.id).kind)));
    case StatusTextRole: return statusText(stateOf(c.id));
    case MountPointRole: {
        auto s = stateOf(c.id);
        // The state's text is a mount point only while connected, so every other kind yields an
        // empty string.
        return s.is(mount::MountState::Kind::connected) ? q(s.text) : QString();
    }
    case AutoConnectRole: return c.autoConnect;
    case ReadOnlyRole: return c.readOnly;
    }
    return {};
}

QHash<int, QByteArray> NetworkDriveRows::roleNames() const {
    return {{DriveIdRole, "driveId"},       {TitleRole, "title"},
            {AddressRole, "address"},       {ProtoIndexRole, "protoIndex"},
            {StateKindRole, "stateKind"},   {StatusTextRole, "statusText"},
            {MountPointRole, "mountPoint"}, {AutoConnectRole, "autoConnect"},
            {ReadOnlyRole, "readOnly"}};
}

// An id that does not parse gives null, like an unknown one; the pointer refers into connections_
// and is invalid after the next reload.
const mount::MountConnection* NetworkDriveRows::find(const QString& id) const {
    auto uuid = Uuid::parse(id.toStdString());
    if (!uuid) return nullptr;
    for (const auto& c : connections_)
        if (c.id == *uuid) return &c;
    return nullptr;
}

// An unknown or empty id yields a default connection, so the sheet opens on a fresh draft; a
// missing port becomes empty text.
QVariant NetworkDriveRows::draftFor(const QString& id) const {
    mount::MountConnection c;
    if (const auto* existing = find(id)) c = *existing;
    return QVariantMap{{"id", q(c.id.toString())},
                       {"name", q(c.name)},
                       {"proto", protoIndex(c.proto)},
                       {"host", q(c.host)},
                       {"portText", c.port ? QString::number(*c.port) : QString()},
                       {"share", q(c.share)},
                       {"username", q(c.username)},
                       {"domain", q(c.domain)},
                       {"useGuest", c.useGuest},
                       {"autoConnect", c.autoConnect},
                       {"readOnly", c.readOnly}};
}

// Worked cases: " 8080 " gives 8080, "+22" gives 22, "-1" gives -1 so isValid can refuse it, ""
// and "+" give nullopt, "80a" gives nullopt, and a value too large for int64 fails in from_chars
// and also gives nullopt.
std::optional<int64_t> NetworkDriveRows::parsePort(const QString& text) {
    std::string s = mount::trimBlanks(text.toStdString());
    if (s.empty()) return std::nullopt;
    size_t start = (s[0] == '+' || s[0] == '-') ? 1 : 0;
    if (start == s.size()) return std::nullopt;
    for (size_t i = start; i < s.size(); ++i)
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
    int64_t value = 0;
    // Skips only a leading '+', which from_chars does not accept; a '-' stays so the value comes
    // out negative.
    const char* first = s.data() + (s[0] == '+' ? 1 : 0);
    auto [end, ec] = std::from_chars(first, s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

mount::MountConnection NetworkDriveRows::connectionFrom(const QVariantMap& d) {
    mount::MountConnection c;
    // The id is taken only when it parses; otherwise the default-constructed id stays.
    if (auto id = Uuid::parse(d.value("id").toString().toStdString())) c.id = *id;
    c.name = d.value("name").toString().toStdString();
    int proto = d.value("proto").toInt();
    const auto& all = mount::allProtocols();
    c.proto = all[size_t(proto >= 0 && proto < int(all.size()) ? proto : 0)];
    c.host = d.value("host").toString().toStdString();
    // Port text that does not parse becomes no port, the same as an empty field.
    c.port = parsePort(d.value("portText").toString());
    c.share = d.value("share").toString().toStdString();
    c.username = d.value("username").toString().toStdString();
    c.domain = d.value("domain").toString().toStdString();
    c.useGuest = d.value("useGuest").toBool();
    c.autoConnect = d.value("autoConnect").toBool();
    c.readOnly = d.value("readOnly").toBool();
    return c;
}

bool NetworkDriveRows::isValid(const QVariantMap& draft) const {
    auto c = connectionFrom(draft);
    // A port the mount layer cannot use keeps the drive from being saved.
    if (c.port && (*c.port < 1 || *c.port > 65535)) return false;
    return c.isValid();
}

void NetworkDriveRows::save(const QVariantMap& draft, const QString& password, bool editing) {
    if (!manager_ || !isValid(draft)) return;
    auto c = connectionFrom(draft);
    std::optional<std::string> secret;
    // While editing, an empty password passes no secret; a new drive always passes one, even an
    // empty one.
    if (!editing || !password.isEmpty()) secret = password.toStdString();
    MountManager* m = manager_.data();
    // The lambda captures copies of the connection and secret, so the draft map can change or go
    // away after this returns.
    edits_.start([m, c, secret, editing] {
        if (editing)
            m->engine().updateConnection(c, secret);
        else
            m->engine().addConnection(c, secret);
    });
}

void NetworkDriveRows::remove(const QString& id) {
    const auto* c = find(id);
    if (!c || !manager_) return;
    MountManager* m = manager_.data();
    // The id is copied because c points into connections_, which a reload may replace before the
    // queued edit runs.
    Uuid uuid = c->id;
    edits_.start([m, uuid] { m->engine().removeConnection(uuid); });
}

// Asks the manager for the current state rather than the cached copy, and ignores the press while
// connecting or unavailable; connected drives get disconnected, all others get connected.
void NetworkDriveRows::toggle(const QString& id) {
    const auto* c = find(id);
    if (!c || !manager_) return;
    Uuid uuid = c->id;
    auto state = manager_->state(uuid).value_or(mount::MountState::disconnected());
    using K = mount::MountState::Kind;
    if (state.is(K::connecting) || state.is(K::unavailable)) return;
    MountManager* m = manager_.data();
    bool connected = state.is(K::connected);
    (void)QtConcurrent::run([m, uuid, connected] {
        if (connected)
            m->engine().disconnect(uuid);
        else
            m->engine().connect(uuid, true);
    });
}

// Opens the mount point only while the drive is connected; any other state does nothing.
void NetworkDriveRows::reveal(const QString& id) const {
    const auto* c = find(id);
    if (!c || !manager_) return;
    auto state = manager_->state(c->id);
    if (state && state->is(mount::MountState::Kind::connected)) ScanText().reveal(q(state->text));
}

// An unknown id gives an empty title.
QString NetworkDriveRows::removeTitle(const QString& id) const {
    const auto* c = find(id);
    return c ? QStringLiteral("Remove “") + title(*c) + QStringLiteral("”?") : QString();
}

} // namespace velmora
