/*
 * Drives the Disk Usage screen. A volume watcher lists the mounts, and each opened volume gets its
 * own DiskExplorer and a background hardware probe, both stored under the key keyOf builds. The
 * selected mount point picks which explorer and which hardware record the getters read. The
 * browser reaches the selected explorer only through callbacks. Every explorer signal leads to
 * explorerChanged, but only when it comes from the selected explorer; explorerChanged refreshes
 * the browser, its busy state and notice, then emits stateChanged. volumesChanged drops the
 * explorers and hardware of volumes that left, and reselects when the chosen volume is gone.
 */
#include "Velmora/UsageScreens/DiskUsageScreen.h"

#include <cmath>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "Velmora/Shell/Theme.h"
#include "Velmora/UsageScreens/Background.h"
#include "platform/Format.h"

namespace velmora {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }
// Negative counts are shown as 0.
QString bytes(int64_t n) { return q(format::bytes(std::max<int64_t>(0, n))); }

// How a bus is named on the card; one the probe could not tell by whether the disk is internal.
QString busName(const std::string& bus, bool internal) {
    // An empty or "unknown" bus is named by the internal flag; a bus missing from the table is
    // shown by its raw name.
    if (bus.empty() || bus == "unknown") return internal ? QStringLiteral("Internal") : QStringLiteral("Unknown");
    static const std::map<std::string, const char*> names{
        {"usb", "USB"},    {"nvme", "NVMe"}, {"sata", "SATA"},        {"virtio", "VirtIO"},
        {"mmc", "SD/MMC"}, {"scsi", "SCSI"}, {"loop", "Loop device"}, {"virtual", "Virtual"}};
    auto it = names.find(bus);
    return it != names.end() ? QString::fromUtf8(it->second) : q(bus);
}

QVariantMap chip(const QString& text, const QColor& colour) { return {{"text", text}, {"color", colour}}; }

} // namespace

DiskUsageScreen::DiskUsageScreen(QObject* parent) : QObject(parent), browser_(340, 12) {
    // The browser reads the tree through these callbacks on every refresh, so switching volumes
    // needs no new tree. With no explorer for the selected key, it gets a null root and an empty
    // path.
    browser_.setTransparentRoot("Used");
    browser_.setTree([this]() -> const UsageNode* { return explorer() ? &explorer()->root() : nullptr; },
                     [this] { return explorer() ? explorer()->path() : UsageNode::Path{}; },
                     [this](UsageNode::Path p) {
                         if (auto* e = explorer()) e->open(std::move(p), false);
                     });
    browser_.setOnBack([this] {
        if (auto* e = explorer()) e->goUp();
    });
    browser_.setOnNoticeAction([this] {
        auto* e = explorer();
        // The notice action opens the level the walk stepped past.
        if (e && e->steppedThrough()) e->open(e->steppedThrough()->skipped, false);
    });
    connect(&watcher_, &VolumeWatcher::volumesChanged, this, &DiskUsageScreen::volumesChanged);
}

DiskUsageScreen::~DiskUsageScreen() {
    // Stops every walk before the explorers are destroyed with the map.
    for (auto& [key, e] : explorers_) e->cancel();
}

// A volume's key: its device, the mount's own id and its mount point, so another disk mounted at
// the same place (even on a reused loop device) is a new volume.
std::string DiskUsageScreen::keyOf(const std::string& mountPoint) const {
    // Example: volume id "sdb1", mount id 42 and device 8:1 at /media/x give
    // "sdb1\n42:8:1\n/media/x". A point the watcher does not list gives "\n\n" plus the point, and
    // volumesChanged keeps such keys. Keys change when the mount table changes, so lookups
    // recompute them every time.
    auto it = mountIdentity_.find(mountPoint);
    const std::string mount = it == mountIdentity_.end() ? std::string() : it->second;
    for (const DiskVolume& v : watcher_.volumes())
        if (v.mountPoint == mountPoint) return v.id + "\n" + mount + "\n" + mountPoint;
    return "\n\n" + mountPoint;
}

void DiskUsageScreen::readMountIdentities() {
    // The table is rebuilt from scratch on each read.
    mountIdentity_.clear();
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        // "<mount id> <parent id> <major:minor> <root> <mount point> …"; the point is octal-escaped.
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        if (!(fields >> id >> parent >> device >> root >> point)) continue;
        std::string unescaped;
        for (size_t i = 0; i < point.size(); ++i) {
            if (point[i] == '\\' && i + 3 < point.size()) {
                // The three digits after the backslash are read in base 8 as one byte; "\040"
                // becomes a space, then i skips past the digits.
                unescaped += char(std::stoi(point.substr(i + 1, 3), nullptr, 8));
                i += 3;
            } else {
                unescaped += point[i];
            }
        }
        // If a point appears on several lines, the last line read wins.
        mountIdentity_[unescaped] = id + ":" + device;
    }
}

const DiskVolume* DiskUsageScreen::chosenVolume() const {
    for (const DiskVolume& v : watcher_.volumes())
        if (v.mountPoint == selected_) return &v;
    return nullptr;
}

DiskExplorer* DiskUsageScreen::explorer() const {
    // The key is recomputed on each call, so a remount at the selected point finds no explorer
    // until ensureExplorer makes one.
    auto it = explorers_.find(keyOf(selected_));
    return it == explorers_.end() ? nullptr : it->second.get();
}

const std::optional<DiskHardware>& DiskUsageScreen::hardware() const {
    // The static empty value lets a missing record be returned by reference.
    static const std::optional<DiskHardware> none;
    auto it = hardware_.find(keyOf(selected_));
    return it == hardware_.end() ? none : it->second;
}

void DiskUsageScreen::setShown(bool on) {
    if (shown_ == on) return;
    shown_ = on;
    emit shownChanged();
    if (!on) {
        // Hiding cancels the walks but keeps the explorers and their trees.
        for (auto& [key, e] : explorers_) e->cancel();
        emit stateChanged();
        return;
    }
    // Full-disk access counts as granted only when running as root.
    setFullDiskGranted(geteuid() == 0);
    // Only the first show loads the volume list, mount ids and menu directly; after that, watcher
    // signals keep them current.
    const bool first = !watcher_.isWatching();
    watcher_.start();
    if (first) {
        watcher_.reload();
        readMountIdentities();
        refreshMenu();
    }
    ensureExplorer(selected_);
    probeHardware(selected_);
    explorerChanged();
}

void DiskUsageScreen::setFullDiskGranted(bool g) {
    if (fullDiskGranted_ == g) return;
    fullDiskGranted_ = g;
    emit stateChanged();
}

void DiskUsageScreen::ensureExplorer(const std::string& mountPoint) {
    const std::string key = keyOf(mountPoint);
    auto it = explorers_.find(key);
    if (it == explorers_.end()) {
        // A point the watcher does not list counts as boot only if it is "/".
        bool isBoot = mountPoint == "/";
        for (const DiskVolume& v : watcher_.volumes())
            if (v.mountPoint == mountPoint) {
                isBoot = v.isBoot;
                break;
            }
        auto e = std::make_unique<DiskExplorer>(mountPoint, isBoot);
        DiskExplorer* raw = e.get();
        // Signals from an explorer that is not selected are ignored; its state is picked up when
        // it is selected.
        auto changed = [this, raw] {
            if (raw == explorer()) explorerChanged();
        };
        for (auto sig : {&DiskExplorer::rootChanged, &DiskExplorer::pathChanged, &DiskExplorer::statsChanged,
                         &DiskExplorer::scanningNameChanged, &DiskExplorer::scanningPathChanged,
                         &DiskExplorer::didFinishRootChanged, &DiskExplorer::steppedThroughChanged})
            connect(raw, sig, this, changed);
        it = explorers_.emplace(key, std::move(e)).first;
    }
    // load runs for new and existing explorers alike, on every show and every selection.
    it->second->load();
}

void DiskUsageScreen::probeHardware(const std::string& mountPoint) {
    const std::string key = keyOf(mountPoint);
    // Skips the probe when a record is already stored or a probe is in flight. A failed probe
    // stores nothing, so the next call tries again.
    if ((hardware_.count(key) && hardware_[key]) || probing_.count(key)) return;
    probing_.insert(key);
    runInBackground(
        this, [mountPoint, roots = probeRoots_] { return DiskHardware::probe(mountPoint, roots); },
        [this, key](std::optional<DiskHardware> h) {
            // The key is released even when the probe fails, so a later call can probe again.
            probing_.erase(key);
            if (h) {
                hardware_[key] = std::move(h);
                emit stateChanged();
            }
        });
}

void DiskUsageScreen::selectVolume(const QString& mountPointQ) {
    const std::string m = mountPointQ.toStdString();
    // Choosing the selected volume again opens its top level.
    if (m == selected_) {
        if (auto* e = explorer()) e->open({}, false);
        return;
    }
    // The old volume's walk stops before selected_ moves on, because explorer() follows selected_.
    if (auto* e = explorer()) e->cancel();
    selected_ = m;
    // The view state is reset before the new explorer is attached.
    browser_.resetViewState();
    ensureExplorer(m);
    probeHardware(m);
    if (auto* e = explorer()) e->open({}, false);
    emit chosenChanged();
    explorerChanged();
}

void DiskUsageScreen::volumesChanged() {
    // Mount ids are re-read first, because keyOf and listed depend on them.
    readMountIdentities();
    const auto& list = watcher_.volumes();
    auto listed = [&](const std::string& key) {
        for (const DiskVolume& v : list)
            if (keyOf(v.mountPoint) == key) return true;
        return false;
    };
    for (auto it = hardware_.begin(); it != hardware_.end();)
        it = listed(it->first) ? std::next(it) : hardware_.erase(it);
    // A volume that went away takes its walk with it. Its explorer goes once control is back in the
    // event loop: the browser and the view may still hold its tree until the refresh below.
    for (auto it = explorers_.begin(); it != explorers_.end();) {
        // Keys that start with a newline belong to points the watcher never listed, so they are
        // kept.
        if (!listed(it->first) && it->first.front() != '\n') {
            it->second->cancel();
            // The map gives up ownership and the deletion is queued, because the browser may still
            // point into this tree until explorerChanged runs.
            it->second.release()->deleteLater();
            it = explorers_.erase(it);
        } else {
            ++it;
        }
    }
    refreshMenu();
    bool present = false;
    for (const DiskVolume& v : list) present = present || v.mountPoint == selected_;
    if (present) {
        if (shown_) {
            ensureExplorer(selected_); // the same mount point may now hold another disk
            probeHardware(selected_);
        }
        explorerChanged();
        return;
    }
    // The replacement is the first listed volume, or "/" when none are listed.
    const std::string next = list.empty() ? std::string("/") : list.front().mountPoint;
    // selectVolume with the same point would only reopen the top level, so only a refresh is
    // needed.
    if (next == selected_) {
        explorerChanged();
        return;
    }
    selectVolume(q(next));
}

void DiskUsageScreen::refreshMenu() {
    // Names at once; free space read off the main thread and filled in when it arrives.
    auto entries = [](const std::vector<DiskVolume>& vols, const std::vector<std::optional<DiskStats>>& stats) {
        QVariantList out;
        for (size_t i = 0; i < vols.size(); ++i) {
            const DiskVolume& v = vols[i];
            QString title = q(v.name);
            if (i < stats.size() && stats[i])
                title += QStringLiteral(" \u2014 ") + bytes(stats[i]->available) + " free";
            out << QVariantMap{{"id", q(v.id)},
                               {"title", title},
                               {"mountPoint", q(v.mountPoint)},
                               {"icon", v.isBoot || v.isInternal ? "internaldrive" : "externaldrive"}};
        }
        return out;
    };
    const auto vols = watcher_.volumes();
    // The menu shows names at once; free space follows from the background read.
    driveMenu_ = entries(vols, {});
    emit driveMenuChanged();
    // Each refresh bumps the generation, so only the newest read is applied.
    const uint64_t generation = ++menuGeneration_;
    runInBackground(
        this,
        [vols] {
            std::vector<std::optional<DiskStats>> out;
            for (const DiskVolume& v : vols) out.push_back(DiskStats::read(v.mountPoint));
            return out;
        },
        [this, generation, vols, entries](std::vector<std::optional<DiskStats>> stats) {
            if (generation != menuGeneration_) return; // a newer list is on its way
            driveMenu_ = entries(vols, stats);
            emit driveMenuChanged();
        });
}

std::optional<std::string> DiskUsageScreen::activeChildTitle(const DiskExplorer& e) {
    // Example: if the shown path resolves to {"Used","Library"} and the walk is at
    // {"Used","Library","Caches","x"}, the result is "Caches". A walk at or above the shown level
    // gives nullopt.
    if (!e.scanningPath()) return std::nullopt;
    const auto& scanning = *e.scanningPath();
    const auto q = e.root().resolve(e.path()).matched;
    if (q.size() < scanning.size() && std::equal(q.begin(), q.end(), scanning.begin())) return scanning[q.size()];
    return std::nullopt;
}

QString DiskUsageScreen::steppedThroughMessage(const DiskExplorer::SteppedThrough& s) {
    // A share of 0.973 gives "97.3". From 99.95 upward, "%.1f" would print "100.0", so the text
    // becomes "over 99.9".
    const double p = s.share * 100;
    const QString pct = p >= 99.95 ? QStringLiteral("over 99.9") : QString::asprintf("%.1f", p);
    return "Skipped " + q(s.name) + QStringLiteral(" \u2014 ") + pct + "% of it is " + q(s.into) + ".";
}

void DiskUsageScreen::explorerChanged() {
    DiskExplorer* e = explorer();
    browser_.refresh();
    UsageBrowser::Busy busy;
    std::optional<UsageBrowser::Notice> notice;
    if (e) {
        const auto active = activeChildTitle(*e);
        busy.busy = e->isScanningCurrentLevel() || active.has_value();
        busy.label = q(e->scanningName());
        busy.activeChild = active ? q(*active) : QString();
        // -1 means the explorer has no fraction to report.
        busy.fraction = e->scanFraction() ? std::clamp(*e->scanFraction(), 0.0, 1.0) : -1.0;
        if (const auto& s = e->steppedThrough())
            notice = UsageBrowser::Notice{steppedThroughMessage(*s), "Show " + q(s->name) + " anyway", true};
    }
    browser_.setBusy(busy);
    browser_.setNotice(notice);
    emit stateChanged();
}

void DiskUsageScreen::measureAgain() {
    // A rescan is started only when no walk is running.
    if (auto* e = explorer(); e && !e->scanningPath()) {
        e->rescan();
        explorerChanged();
    }
}

bool DiskUsageScreen::chosenIsBoot() const {
    if (const DiskVolume* v = chosenVolume()) return v->isBoot;
    return selected_ == "/";
}

bool DiskUsageScreen::atVolumeTop() const {
    DiskExplorer* e = explorer();
    // The top is an empty path or the transparent "Used" root the constructor set.
    return !e || e->path().empty() || e->path() == UsageNode::Path{"Used"};
}

QString DiskUsageScreen::pickerTitle() const {
    if (const DiskVolume* v = chosenVolume()) return q(v->name);
    if (DiskExplorer* e = explorer()) return q(e->volumeName());
    return QStringLiteral("Volume");
}

QString DiskUsageScreen::pickerIcon() const {
    const DiskVolume* v = chosenVolume();
    // An unlisted or boot volume shows the internal drive.
    if (!v || v->isBoot) return QStringLiteral("internaldrive");
    return v->isInternal ? QStringLiteral("internaldrive") : QStringLiteral("externaldrive");
}

QString DiskUsageScreen::cardIcon() const { return cardIconFor(hardware(), chosenIsBoot()); }

QString DiskUsageScreen::cardIconFor(const std::optional<DiskHardware>& h, bool boot) {
    // Unprobed drives use the boot flag alone.
    if (!h) return boot ? QStringLiteral("internaldrive.fill") : QStringLiteral("externaldrive");
    if (h->isVirtual) return QStringLiteral("opticaldisc");
    if (boot || h->isInternal) return QStringLiteral("internaldrive.fill");
    return QStringLiteral("externaldrive.fill");
}

QString DiskUsageScreen::cardTitle() const {
    const auto& h = hardware();
    if (h && !h->model.empty()) return q(h->model);
    return pickerTitle();
}

QVariantList DiskUsageScreen::cardChips() const { return cardChipsFor(hardware(), chosenIsBoot()); }

QVariantList DiskUsageScreen::cardChipsFor(const std::optional<DiskHardware>& h, bool boot) {
    QVariantList out;
    if (boot) out << chip("Startup Disk", palette::accent());
    if (!h) return out;
    if (h->isVirtual)
        out << chip("Disk Image", palette::textTertiary());
    else if (h->isSolidState)
        out << chip(*h->isSolidState ? "SSD" : "Hard Drive", palette::textSecondary());
    // Internal or External is left off for disk images and the startup disk.
    if (!h->isVirtual && !boot)
        out << (h->isInternal ? chip("Internal", palette::textSecondary()) : chip("External", palette::good()));
    // Any status other than "Verified" or "Not Supported" is shown in the danger colour.
    if (h->smartStatus && *h->smartStatus != "Not Supported") {
        if (*h->smartStatus == "Verified")
            out << chip("S.M.A.R.T. Verified", palette::good());
        else
            out << chip("S.M.A.R.T. " + q(*h->smartStatus), palette::danger());
    }
    return out;
}

QString DiskUsageScreen::cardDetail() const {
    QString name;
    if (const DiskVolume* v = chosenVolume())
        name = q(v->name);
    else if (DiskExplorer* e = explorer())
        name = q(e->volumeName());
    return cardDetailFor(hardware(), name, selected_);
}

QString DiskUsageScreen::cardDetailFor(const std::optional<DiskHardware>& h, const QString& name,
                                       const std::string& mountPoint) {
    // Unprobed: only the mount point. Probed: the capacity (when at least 1), the bus, the quoted
    // volume name (when any) and the device path, joined by middle dots.
    if (!h) return "Mounted at " + q(mountPoint);
    QStringList parts;
    if (h->capacity >= 1) parts << bytes(h->capacity);
    parts << busName(h->busProtocol, h->isInternal);
    if (!name.isEmpty()) parts << QStringLiteral("volume \u201C") + name + QStringLiteral("\u201D");
    parts << "/dev/" + q(h->device);
    return parts.join(QStringLiteral(" \u00B7 "));
}

bool DiskUsageScreen::hasCapacity() const {
    DiskExplorer* e = explorer();
    return e && e->stats();
}

double DiskUsageScreen::usedShare() const {
    DiskExplorer* e = explorer();
    if (!e || !e->stats() || e->stats()->total < 1) return 0;
    const auto& s = *e->stats();
    // Example: total 100, available 25 gives 0.75.
    return std::clamp(double(s.total - s.available) / double(s.total), 0.0, 1.0);
}

double DiskUsageScreen::reclaimableShare() const {
    DiskExplorer* e = explorer();
    if (!e || !e->stats() || e->stats()->total < 1) return 0;
    const auto& s = *e->stats();
    // Example: total 100, available 25, availableImportant 40 gives 0.15, capped at 1 - 0.75 =
    // 0.25.
    return std::min(double(std::max<int64_t>(0, s.availableImportant - s.available)) / double(s.total),
                    1.0 - usedShare());
}

QString DiskUsageScreen::usedFreeSummary() const {
    DiskExplorer* e = explorer();
    if (!e || !e->stats()) return {};
    const auto& s = *e->stats();
    return bytes(s.total - s.available) + QStringLiteral(" used \u00B7 ") + bytes(s.available) + " free";
}

bool DiskUsageScreen::measuring() const {
    DiskExplorer* e = explorer();
    return e && e->scanningPath().has_value();
}

bool DiskUsageScreen::protectedNoticeShown() const {
    DiskExplorer* e = explorer();
    if (!e || !e->didFinishRoot()) return false;
    const int64_t x = e->unmeasuredBytes();
    // When total minus availableImportant is not negative, the notice needs more than a tenth of
    // it unmeasured. With total 100 and availableImportant 40, the limit is 6: 6 bytes hides the
    // notice and 7 shows it. Otherwise any positive amount shows it.
    if (e->stats() && e->stats()->total - e->stats()->availableImportant >= 0) {
        if (x <= (e->stats()->total - e->stats()->availableImportant) / 10) return false;
    } else if (x < 1) {
        return false;
    }
    // On the boot volume, the notice shows only while full-disk access is not granted.
    return !e->isBoot() || !fullDiskGranted_;
}

QString DiskUsageScreen::protectedHeadline() const {
    DiskExplorer* e = explorer();
    // The amount is shown even when protectedNoticeShown is false.
    return e ? bytes(e->unmeasuredBytes()) + QStringLiteral(" couldn\u2019t be measured") : QString();
}

} // namespace velmora
