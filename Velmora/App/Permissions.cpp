/*
 * Works out which of the four permissions are granted and keeps the permissions sheet's state.
 * Each grant is read from its own source: the helper's registration, the mount agent's
 * registration, the full disk probe, and whether the X display in DISPLAY accepts a connection.
 * The "debugMissingPermissions" default can force any of them missing. PermissionCenter.refresh
 * re-reads those sources and rebuilds the missing and lost lists against a ledger, kept in the
 * user defaults, of every permission ever seen granted; shouldPresentAtLaunch builds on it.
 * FullDiskAccess re-probes, and PermissionCenter signals its views, when the application becomes
 * active.
 */
#include "Velmora/App/Permissions.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QGuiApplication>

#include "Velmora/App/AppState.h"
#include "Velmora/App/MountAgentRegistration.h"
#include "Velmora/Services/HelperManager.h"
#include "Velmora/Shell/SetIfChanged.h"
#include "Velmora/Shell/UserDefaults.h"
#include "platform/Places.h"

namespace velmora {

std::string_view rawValue(Permission p) {
    switch (p) {
    case Permission::helper: return "helper";
    case Permission::fullDisk: return "fullDisk";
    case Permission::background: return "background";
    case Permission::accessibility: return "accessibility";
    }
    // Reached only for a value outside the enum; it falls back to the first raw value.
    return "helper";
}

std::optional<Permission> permissionFromRaw(std::string_view raw) {
    // Matching is exact, so any string that names no permission gives nullopt. The QML-facing
    // functions below turn that into false, an empty title or no action.
    for (Permission p : allPermissions)
        if (rawValue(p) == raw) return p;
    return std::nullopt;
}

namespace {
QString qRaw(Permission p) {
    auto raw = rawValue(p);
    return QString::fromUtf8(raw.data(), qsizetype(raw.size()));
}

QStringList rawList(const std::vector<Permission>& list) {
    QStringList out;
    for (Permission p : list) out << qRaw(p);
    return out;
}

// A non-blocking connect that must finish within `timeoutMs`.
bool connects(int fd, const sockaddr* address, socklen_t length, int timeoutMs) {
    // A zero return means the connection was made at once. EINPROGRESS means it is still pending;
    // any other errno is a failure.
    if (::connect(fd, address, length) == 0) return true;
    if (errno != EINPROGRESS) return false;
    pollfd p{fd, POLLOUT, 0};
    // poll returns 1 only when the socket became writable within the timeout, and a timeout (0) or
    // an error (-1) gives false. SO_ERROR then tells whether the pending connect succeeded.
    if (::poll(&p, 1, timeoutMs) != 1) return false;
    int error = 0;
    socklen_t size = sizeof error;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

bool localDisplayReachable(const std::string& number) {
    const std::string path = "/tmp/.X11-unix/X" + number;
    // The abstract name first (what X servers on Linux listen on too), then the file.
    for (bool abstract : {true, false}) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The abstract name is the same path placed after a leading zero byte, which the zeroed
        // address already holds, so the path starts one byte later.
        size_t offset = abstract ? 1 : 0;
        // The path plus its offset must leave room in sun_path; if it does not, neither address is
        // tried.
        if (path.size() + offset >= sizeof address.sun_path) return false;
        std::memcpy(address.sun_path + offset, path.data(), path.size());
        // The abstract address's length ends at its last character with no terminator, while the
        // file address counts its terminating zero byte. For ":0" the path "/tmp/.X11-unix/X0" is
        // 17 bytes, so both lengths are the header plus 18 bytes.
        socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        // A socket that cannot be made ends the check at once, without trying the file address.
        if (fd < 0) return false;
        // A server too busy to accept has a full backlog: it is there, and a blocking connect
        // would wait for it with the window frozen.
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 || errno == EAGAIN;
        ::close(fd);
        if (ok) return true;
    }
    return false;
}

bool tcpDisplayReachable(const std::string& host, int number) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // The port is 6000 plus the display number, so "localhost:10" is tried on port 6010. A host
    // that does not resolve gives false.
    if (::getaddrinfo(host.c_str(), std::to_string(6000 + number).c_str(), &hints, &found) != 0) return false;
    bool ok = false;
    // Each resolved address is tried in turn with 300 milliseconds to connect, and the loop stops
    // at the first one that accepts.
    for (addrinfo* a = found; a && !ok; a = a->ai_next) {
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        ok = connects(fd, a->ai_addr, a->ai_addrlen, 300);
        ::close(fd);
    }
    ::freeaddrinfo(found);
    return ok;
}
} // namespace

bool xDisplayReachable(const std::string& display) {
    // [host]:number[.screen]
    auto colon = display.rfind(':');
    // A string with no colon names no display. rfind takes the last colon, so everything before it
    // is the host.
    if (colon == std::string::npos) return false;
    std::string host = display.substr(0, colon);
    std::string rest = display.substr(colon + 1);
    // The screen after the dot is dropped, so "localhost:10.0" gives host "localhost" and number
    // "10". An empty number, one longer than five characters, or one with a non-digit is rejected,
    // which also keeps std::stoi in range.
    std::string number = rest.substr(0, rest.find('.'));
    if (number.empty() || number.size() > 5 || !std::all_of(number.begin(), number.end(), ::isdigit)) return false;
    // No host, or the host "unix", means the local socket; any other host goes over TCP.
    if (host.empty() || host == "unix") return localDisplayReachable(number);
    return tcpDisplayReachable(host, std::stoi(number));
}

namespace permission {

std::set<Permission> debugMissing() {
    std::set<Permission> out;
    // The default is read afresh on every call, so a change to it takes effect at the next check.
    // A missing value, or one that is not an array, forces nothing.
    auto value = UserDefaults::standard().value("debugMissingPermissions");
    if (!value || !value->is_array()) return out;
    for (const auto& item : *value)
        if (item.is_string())
            if (auto p = permissionFromRaw(item.get<std::string>())) out.insert(*p);
    return out;
}

namespace {
// Only accessibility touches the system here, trying the X display each time it is asked. The
// other cases read the state last stored, which refresh re-reads.
bool grantedNow(Permission p, AppState& app) {
    switch (p) {
    case Permission::helper: return app.helper().state().kind == HelperManager::State::ready;
    case Permission::fullDisk: return app.fullDisk().isGranted();
    case Permission::background: return app.mountAgent().isReady();
    case Permission::accessibility: {
        const char* display = std::getenv("DISPLAY");
        // An unset DISPLAY counts as not granted.
        return display && xDisplayReachable(display);
    }
    }
    return false;
}
} // namespace

bool isGranted(Permission p, AppState& app) { return !debugMissing().contains(p) && grantedNow(p, app); }

std::string actionTitle(Permission p, AppState& app) {
    switch (p) {
    // needsApproval is the only state shown as "Approve"; notInstalled, failed and ready all read
    // "Set Up".
    case Permission::helper:
        return app.helper().state().kind == HelperManager::State::needsApproval ? "Approve" : "Set Up";
    case Permission::background:
        return app.mountAgent().state().kind == HelperManager::State::needsApproval ? "Approve" : "Set Up";
    case Permission::fullDisk:
    case Permission::accessibility: return "Open Settings";
    }
    return "Set Up";
}

bool isGrantedInSystemSettings(Permission p) { return p == Permission::fullDisk || p == Permission::accessibility; }

void request(Permission p, AppState& app) {
    using State = HelperManager::State;
    switch (p) {
    // Approval cannot be given inside the app, so that case opens the settings window at its
    // services tab. notInstalled or failed registers the helper, and ready does nothing.
    case Permission::helper:
        if (app.helper().state().kind == State::needsApproval)
            app.showSettings(QStringLiteral("services"));
        else if (app.helper().state().kind != State::ready)
            app.helper().registerHelper();
        return;
    case Permission::background:
        if (app.mountAgent().state().kind == State::needsApproval)
            app.showSettings(QStringLiteral("services"));
        else
            app.mountAgent().registerAgent();
        return;
    case Permission::fullDisk:
    case Permission::accessibility: app.showSettings(QStringLiteral("services")); return;
    }
}

} // namespace permission

// MARK: full disk access

FullDiskAccess::FullDiskAccess(QObject* parent) : QObject(parent), isGranted_(probe()) {
    // Only a GUI application has an activation state. Under a plain core application the grant is
    // probed once, at construction.
    if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        connect(gui, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive) setGranted(probe());
        });
}

// Either place being readable counts as granted. The privacy database is tried first by opening it
// for reading, and only if that fails is the Safari folder opened as a directory. Both are closed
// at once without reading anything.
bool FullDiskAccess::probe() {
    const std::string home = places::realHomeDirectory();
    int fd = ::open(places::joinPath(home, "Library/Application Support/com.apple.TCC/TCC.db").c_str(),
                    O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    DIR* dir = ::opendir(places::joinPath(home, "Library/Safari").c_str());
    if (!dir) return false;
    ::closedir(dir);
    return true;
}

void FullDiskAccess::setGranted(bool granted) {
    setIfChanged(isGranted_, granted, this, &FullDiskAccess::isGrantedChanged);
}

// MARK: permission centre

PermissionCenter::PermissionCenter(AppState& app, QObject* parent) : QObject(parent), app_(app) {
    // Any change to the helper's, the agent's or full disk access's state grows the revision, so
    // card bindings re-run even when the missing list stays the same.
    connect(&app.helper(), &HelperManager::stateChanged, this, &PermissionCenter::bump);
    connect(&app.mountAgent(), &MountAgentRegistration::stateChanged, this, &PermissionCenter::bump);
    connect(&app.fullDisk(), &FullDiskAccess::isGrantedChanged, this, &PermissionCenter::bump);
    if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        connect(gui, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive) emit applicationActivated();
        });
}

void PermissionCenter::bump() {
    // The revision only grows; its value means nothing beyond having changed.
    ++revision_;
    emit revisionChanged();
}

void PermissionCenter::setMissing(std::vector<Permission> v) {
    // A list equal in content and order returns early. Otherwise missingChanged fires and then the
    // revision grows, as setLost does for its list.
    if (v == missing_) return;
    missing_ = std::move(v);
    emit missingChanged();
    bump();
}

void PermissionCenter::setLost(std::vector<Permission> v) {
    if (v == lost_) return;
    lost_ = std::move(v);
    emit lostChanged();
    bump();
}

void PermissionCenter::setPresented(bool v) {
    setIfChanged(isPresented_, v, this, &PermissionCenter::isPresentedChanged);
}

std::set<std::string> PermissionCenter::ledger() const {
    std::set<std::string> out;
    // Non-string items are skipped, and a missing or non-array value gives an empty ledger.
    auto value = UserDefaults::standard().value(ledgerKey);
    if (value && value->is_array())
        for (const auto& item : *value)
            if (item.is_string()) out.insert(item.get<std::string>());
    return out;
}

void PermissionCenter::saveLedger(const std::set<std::string>& ledger) {
    // A set iterates in ascending order.
    nlohmann::json array = nlohmann::json::array();
    for (const auto& raw : ledger) array.push_back(raw);
    UserDefaults::standard().set(ledgerKey, array);
}

void PermissionCenter::refresh() {
    app_.helper().refreshStatus();
    app_.mountAgent().refreshStatus();
    app_.fullDisk().setGranted(FullDiskAccess::probe());
    // This starts from the stored ledger, so a permission once granted stays in it after it is
    // lost; nothing is ever removed.
    auto everGranted = ledger();
    const auto forced = permission::debugMissing();
    std::vector<Permission> missing, lost;
    for (Permission p : allPermissions) {
        // Example: the helper was granted in an earlier run, so "helper" is in the ledger. If it
        // is now not ready, it goes to missing and, being in the ledger, to lost as well. A
        // permission never granted goes to missing only.
        if (!forced.contains(p) && permission::isGranted(p, app_)) {
            everGranted.insert(std::string(rawValue(p)));
            continue;
        }
        missing.push_back(p);
        if (everGranted.contains(std::string(rawValue(p)))) lost.push_back(p);
    }
    // The ledger is written back even when nothing was added.
    saveLedger(everGranted);
    setMissing(std::move(missing));
    setLost(std::move(lost));
}

// If nothing is missing the result is false. If permissions are missing but none was lost, the
// result is true unless the suppress default is set. With a lost permission it waits `delay` and
// refreshes again: if everything is back the result is false, if one is still lost it is true even
// when suppressed, and otherwise the suppress default decides.
QCoro::Task<bool> PermissionCenter::shouldPresentAtLaunch(std::chrono::nanoseconds delay) {
    // The QPointer tells whether this object was destroyed during the wait, after which `this`
    // must not be touched.
    QPointer<PermissionCenter> self(this);
    refresh();
    if (missing_.empty()) co_return false;
    auto quietAnswer = [this] { return !UserDefaults::standard().boolValue(suppressKey); };
    if (lost_.empty()) co_return quietAnswer();
    // A permission granted once may come back by itself a moment after launch.
    co_await sleeper_(delay, CancellationToken());
    if (!self) co_return false;
    refresh();
    if (missing_.empty()) co_return false;
    if (!lost_.empty()) co_return true;
    co_return quietAnswer();
}

// An unknown raw value is reported as not granted.
bool PermissionCenter::isGranted(const QString& raw) const {
    auto p = permissionFromRaw(raw.toStdString());
    return p && permission::isGranted(*p, app_);
}

QString PermissionCenter::actionTitle(const QString& raw) const {
    auto p = permissionFromRaw(raw.toStdString());
    return p ? QString::fromStdString(permission::actionTitle(*p, app_)) : QString();
}

bool PermissionCenter::isGrantedInSystemSettings(const QString& raw) const {
    auto p = permissionFromRaw(raw.toStdString());
    return p && permission::isGrantedInSystemSettings(*p);
}

void PermissionCenter::request(const QString& raw) {
    // An unknown raw value does nothing.
    if (auto p = permissionFromRaw(raw.toStdString())) permission::request(*p, app_);
}

// The raw values keep the lists' order, which is allPermissions' order because refresh fills both
// lists in that order.
QStringList PermissionCenter::missingRaw() const { return rawList(missing_); }
QStringList PermissionCenter::lostRaw() const { return rawList(lost_); }

} // namespace velmora
