/*
 * Keeps the list of installed application bundles current on the main thread. refresh runs the
 * scanner (scanInstalledApps unless one was injected) on a worker and awaits the result. publish
 * then sorts the apps by name and rebuilds the lowercased lookup sets, signalling only the values
 * that changed. A refresh requested while another runs only sets rescanPending_, and the running
 * one loops once more. startWatching adds an inotify stream over the application folders plus the
 * app's activation signal; both lead into scheduleRescan, where each call cancels the previous
 * delayed rescan.
 */
#include "Velmora/Inventory/AppInventory.h"

#include <algorithm>
#include <dirent.h>
#include <map>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCollator>
#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

#include "Velmora/Inventory/CodeSignature.h"
#include "Velmora/Inventory/CodeSigning.h"
#include "Velmora/Inventory/Shell.h"
#include "Velmora/Inventory/TextRules.h"
#include "Velmora/Trash/ProtectedLocations.h"
#include "platform/FileOps.h"
#include "platform/Places.h"
#include "platform/Process.h"
#include "platform/ToolTable.h"
#include "platform/Utf8.h"
#include "shared/Identity.h"

namespace velmora {

namespace {

// Seconds to wait after a folder event. Each event replaces the pending rescan, so a burst from
// one install leads to a single scan.
constexpr double kEventDebounce = 1.2;
// Seconds after the last finished scan during which an activation starts no rescan.
constexpr double kActivationAge = 20.0;

// Folders the walk lists but never enters: bundles and other packages.
bool isPackageName(const std::string& name) {
    // Matched on the lowercased extension, so "Foo.APP" also counts as a package.
    static const StringSet kPackages{"app",           "bundle", "framework",   "plugin",      "kext",
                                     "pkg",           "mpkg",   "appex",       "xpc",         "component",
                                     "prefpane",      "saver",  "qlgenerator", "mdimporter",  "wdgt",
                                     "photoslibrary", "rtfd",   "xcodeproj",   "xcworkspace", "playground"};
    return kPackages.count(text::lowercased(text::pathExtension(name))) > 0;
}

// Depth-first walk. Subfolders are gathered before recursing, so this folder's handle is closed
// before deeper ones open. lstat keeps symbolic links from being entered. On cancellation,
// whatever was already found stays in `out`.
void collectApps(const std::string& folder, std::vector<std::string>& out, const CancellationToken& cancel) {
    DIR* dir = opendir(folder.c_str());
    if (!dir) return;
    std::vector<std::string> subfolders;
    while (dirent* d = readdir(dir)) {
        if (cancel.isCancelled()) break;
        std::string name = d->d_name;
        if (name.empty() || name[0] == '.') continue;
        std::string path = places::joinPath(folder, name);
        if (text::pathExtension(name) == "app") out.push_back(path);
        struct stat st {};
        if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && !isPackageName(name)) subfolders.push_back(path);
    }
    closedir(dir);
    for (auto& sub : subfolders) {
        if (cancel.isCancelled()) return;
        collectApps(sub, out, cancel);
    }
}

} // namespace

AppInventory::AppInventory(QObject* parent, Scanner scanner)
    : QObject(parent), scanner_(scanner ? std::move(scanner) : Scanner(&AppInventory::scanInstalledApps)) {}

AppInventory::~AppInventory() {
    // Cancels any pending delayed rescan. The notifier is deleted before its descriptor is closed.
    if (rescanTask_) rescanTask_->cancel();
    delete watchNotifier_;
    if (watchFd_ >= 0) ::close(watchFd_);
}

template <class T, class Signal>
void AppInventory::assign(T& field, T value, Signal signal) {
    // No signal when the value is unchanged, so listeners react only to real changes. This relies
    // on T's operator==.
    if (field == value) return;
    field = std::move(value);
    emit(this->*signal)();
}

void AppInventory::setLoading(bool loading) { assign(isLoading_, loading, &AppInventory::isLoadingChanged); }

QCoro::Task<void> AppInventory::refresh() {
    if (isLoading_) {
        rescanPending_ = true;
        co_return;
    }
    setLoading(true);
    rescanPending_ = false;
    // The inventory may be destroyed while the worker runs; after the await, self tells whether
    // `this` is still valid.
    QPointer<AppInventory> self(this);
    for (;;) {
        // A scan of its own: it neither inherits nor honours the caller's cancellation. The future
        // is named before it is awaited: g++ 12 destroys a capturing lambda written inside a
        // co_await expression twice.
        auto scan = QtConcurrent::run([scanner = scanner_] {
            // The scanner calls CancellationToken::current(), so it sees this fresh token.
            CancellationScope scope{CancellationToken()};
            return scanner();
        });
        auto found = co_await scan;
        if (!self) co_return;
        publish(std::move(found));
        // Set after every pass, including repeat passes.
        assign(lastScan_, std::optional(Clock::shared().now()), &AppInventory::lastScanChanged);
        // Requests made during a scan collapse into one more pass, and isLoading stays true across
        // all passes.
        if (rescanPending_) {
            rescanPending_ = false;
            continue;
        }
        setLoading(false);
        co_return;
    }
}

void AppInventory::publish(std::vector<InstalledApp> found) {
    // The case-insensitive collator is used for sorting; stable_sort keeps scan order for names
    // that compare equal. Keys are converted to QString once rather than once per comparison.
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::vector<std::pair<QString, InstalledApp>> keyed;
    keyed.reserve(found.size());
    for (auto& app : found) keyed.emplace_back(QString::fromStdString(app.name), std::move(app));
    std::stable_sort(keyed.begin(), keyed.end(),
                     [&](const auto& a, const auto& b) { return collator.compare(a.first, b.first) < 0; });
    std::vector<InstalledApp> sorted;
    sorted.reserve(keyed.size());
    for (auto& [_, app] : keyed) sorted.push_back(std::move(app));

    StringSet ids, names, vendors, groups;
    for (auto& app : sorted) {
        if (app.bundleID) ids.insert(text::lowercased(*app.bundleID));
        names.insert(text::lowercased(app.name));
        if (app.vendor) vendors.insert(vendorKey(*app.vendor));
        for (auto& g : app.appGroups) groups.insert(text::lowercased(g));
    }
    assign(apps_, std::move(sorted), &AppInventory::appsChanged);
    assign(knownBundleIDs_, std::move(ids), &AppInventory::knownBundleIDsChanged);
    assign(knownAppNames_, std::move(names), &AppInventory::knownAppNamesChanged);
    assign(knownVendors_, std::move(vendors), &AppInventory::knownVendorsChanged);
    assign(knownAppGroups_, std::move(groups), &AppInventory::knownAppGroupsChanged);
}

void AppInventory::forgetRemovedApps() {
    std::vector<InstalledApp> kept;
    StringSet removedIDs, removedNames;
    for (auto& app : apps_) {
        // An app counts as removed when nothing exists at its path any more.
        if (fileops::exists(app.id)) {
            kept.push_back(app);
            continue;
        }
        if (app.bundleID) removedIDs.insert(text::lowercased(*app.bundleID));
        removedNames.insert(text::lowercased(app.name));
    }
    // When no app is gone, the list and sets are left alone and no signal is emitted.
    if (kept.size() == apps_.size()) return;
    assign(apps_, std::move(kept), &AppInventory::appsChanged);
    // Only the bundle-ID and name sets are pruned; vendors and app groups stay as they were.
    for (auto& id : removedIDs) knownBundleIDs_.erase(id);
    emit knownBundleIDsChanged();
    for (auto& name : removedNames) knownAppNames_.erase(name);
    emit knownAppNamesChanged();
}

void AppInventory::scheduleRescan(double delay) {
    if (rescanTask_) rescanTask_->cancel();
    CancellationToken token;
    // rescanTask_ holds the token of the newest request, so the next call can cancel it.
    rescanTask_ = token;
    [](QPointer<AppInventory> self, CancellationToken token, double delay) -> QCoro::Task<void> {
        if (delay > 0) {
            // For example, 1.2 seconds becomes 1,200,000,000 ns. The sleep runs on a worker with
            // the token, so the main thread isn't blocked.
            auto d = std::chrono::nanoseconds(int64_t(delay * 1e9));
            auto sleep = QtConcurrent::run([token, d] { Clock::shared().sleepFor(d, token); });
            co_await sleep;
        }
        // A newer request or a destroyed inventory ends this one without scanning.
        if (token.isCancelled() || !self) co_return;
        co_await self->refresh();
    }(QPointer<AppInventory>(this), token, delay);
}

void AppInventory::handleActivation(const std::string& bundleID) {
    if (bundleID != identity::appBundleIdentifier) return;
    // If the last scan finished at 100 s, an activation at 115 s is ignored (15 ≤ 20), while one
    // at 125 s rescans.
    if (lastScan_ && Clock::shared().now().sinceReference - lastScan_->sinceReference <= kActivationAge) return;
    scheduleRescan(0);
}

void AppInventory::onApplicationStateChanged(Qt::ApplicationState state) {
    // Passes this app's own identifier, the only one handleActivation acts on.
    if (state == Qt::ApplicationActive) handleActivation(std::string(identity::appBundleIdentifier));
}

void AppInventory::startWatching() {
    if (watchFd_ < 0) startEventStream();
    if (!observingActivation_) {
        // This app coming to the front: the GUI application's state, when there is one.
        auto* app = QCoreApplication::instance();
        // The signal is looked up by name because a plain QCoreApplication lacks it. The flag is
        // set even without it, so the lookup isn't repeated.
        if (app && app->metaObject()->indexOfSignal("applicationStateChanged(Qt::ApplicationState)") >= 0)
            connect(app, SIGNAL(applicationStateChanged(Qt::ApplicationState)), this,
                    SLOT(onApplicationStateChanged(Qt::ApplicationState)));
        observingActivation_ = true;
        emit activationObserverChanged();
    }
}

// The folder and every ordinary folder below it, the ones the walk enters: not bundles, not hidden
// folders, not links. Watching a folder twice is harmless, so this also picks up new folders.
void AppInventory::addWatches(const std::string& folder) {
    // Events that can add, remove, rename or change a bundle, plus the watched folder itself
    // moving or vanishing.
    constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF |
                               IN_MOVE_SELF | IN_CLOSE_WRITE;
    // A folder that can't be watched is not descended into either.
    if (inotify_add_watch(watchFd_, folder.c_str(), kMask) < 0) return;
    DIR* dir = opendir(folder.c_str());
    if (!dir) return;
    std::vector<std::string> subfolders;
    while (dirent* d = readdir(dir)) {
        std::string name = d->d_name;
        if (name.empty() || name[0] == '.' || isPackageName(name)) continue;
        std::string path = places::joinPath(folder, name);
        struct stat st {};
        if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) subfolders.push_back(path);
    }
    closedir(dir);
    for (auto& sub : subfolders) addWatches(sub);
}

// Watches the application folders that exist; answers how many do.
size_t AppInventory::watchApplicationFolders() {
    // Counts the roots that exist, not the watches that succeeded.
    size_t watched = 0;
    for (auto& root :
         {places::systemPath("/Applications"), places::joinPath(places::realHomeDirectory(), "Applications")})
        if (fileops::isDirectory(root)) {
            addWatches(root);
            ++watched;
        }
    return watched;
}

void AppInventory::startEventStream() {
    // Non-blocking, so the drain loop ends once the queue is empty.
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return;
    watchFd_ = fd;
    if (watchApplicationFolders() == 0) {
        // Nothing to watch: no stream, so a later startWatching tries again.
        ::close(fd);
        watchFd_ = -1;
        return;
    }
    // Owned through the parent; the destructor deletes it explicitly before closing the
    // descriptor.
    watchNotifier_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(watchNotifier_, &QSocketNotifier::activated, this, [this] {
        char buf[8192];
        // Events are read only to empty the queue; their contents are never looked at, and any
        // event leads to a full rescan.
        while (::read(watchFd_, buf, sizeof buf) > 0) {}
        // Folders made since the last delivery are watched from now on.
        watchApplicationFolders();
        scheduleRescan(kEventDebounce);
    });
}

std::vector<std::string> AppInventory::applicationPathsFromSpotlightOutput(const std::string& output) {
    // Drops bundles nested in another bundle (".app/") and those in trash, library, build-output,
    // simulator and private folders.
    static constexpr std::string_view kExcluded[] = {".app/",          "/.Trash/",        "/Library/",
                                                     "/node_modules/", "/build/",         "/DerivedData/",
                                                     "/dist/",         "/CoreSimulator/", "/private/"};
    std::vector<std::string> out;
    for (auto& line : text::splitNonEmpty(output, '\n')) {
        if (!text::endsWith(line, ".app")) continue;
        if (std::any_of(std::begin(kExcluded), std::end(kExcluded), [&](auto s) { return text::contains(line, s); }))
            continue;
        out.push_back(line);
    }
    return out;
}

std::vector<std::string> AppInventory::spotlightApplicationURLs() {
    auto mdfind = ToolTable::path("mdfind");
    // Without mdfind the scan relies on the folder walk alone.
    if (!mdfind) return {};
    ProcessOptions options;
    options.timeout = std::chrono::minutes(2);
    auto r = runProcess(*mdfind, {"kMDItemContentTypeTree == 'com.apple.application-bundle'"}, options);
    // Output that isn't valid UTF-8 is thrown away entirely.
    if (!r.started || !isValidUtf8(r.out)) return {};
    return applicationPathsFromSpotlightOutput(r.out);
}

std::optional<InstalledApp> AppInventory::describeBundle(const std::string& path, bool systemFlag) {
    if (!fileops::isDirectory(path)) return std::nullopt;
    InstalledApp app;
    app.id = path;
    auto info = bundleInfoDictionary(path);
    if (info) app.bundleID = info->stringAt("CFBundleIdentifier");
    std::optional<std::string> name = info ? info->stringAt("CFBundleDisplayName") : std::nullopt;
    if (!name && info) name = info->stringAt("CFBundleName");
    // Falls back from CFBundleDisplayName to CFBundleName to the folder name, so
    // "/Applications/Foo Bar.app" becomes "Foo Bar".
    if (!name) name = text::deletingPathExtension(places::lastComponent(path));
    app.name = *name;
    app.source = classifyAppSource(path, systemFlag);
    // This app itself is always protected, wherever it is installed.
    app.isProtected = isSystemProtectedResolvingLinks(path) || app.bundleID == identity::appBundleIdentifier;
    app.vendor = signingVendorName(path);
    app.appGroups = entitlementAppGroups(path);
    return app;
}

std::vector<InstalledApp> AppInventory::scanInstalledApps() {
    auto cancel = CancellationToken::current();
    // Keyed by standardized path, so one bundle reached by two spellings is counted once and the
    // output comes in key order.
    std::map<std::string, std::pair<std::string, bool>> found; // path key -> (path, system flag)
    struct Root {
        std::string path;
        bool system;
    };
    for (auto& root :
         {Root{places::systemPath("/Applications"), false}, Root{places::systemPath("/System/Applications"), true},
          Root{places::joinPath(places::realHomeDirectory(), "Applications"), false}}) {
        if (!fileops::existsNoFollow(root.path)) continue;
        std::vector<std::string> apps;
        collectApps(root.path, apps, cancel);
        // A later root overwrites an earlier entry with the same key.
        for (auto& p : apps) found[places::standardizePath(p)] = {p, root.system};
    }
    std::string systemPrefix = places::standardizePath(places::systemPath("/System")) + "/";
    for (auto& p : spotlightApplicationURLs()) {
        if (cancel.isCancelled()) break;
        std::string key = places::standardizePath(p);
        // Spotlight never overrides a folder-walk entry; its own finds count as system when they
        // lie under /System/.
        if (!found.count(key)) found[key] = {p, text::startsWith(key, systemPrefix)};
    }
    std::vector<InstalledApp> out;
    for (auto& [key, entry] : found) {
        if (cancel.isCancelled()) break;
        // Paths that are no longer folders are dropped.
        if (auto app = describeBundle(entry.first, entry.second)) out.push_back(std::move(*app));
    }
    return out;
}

} // namespace velmora
