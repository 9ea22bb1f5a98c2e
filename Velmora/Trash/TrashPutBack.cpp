/*
 * Puts logged items back from the home trash and keeps a change marker for that trash so views
 * know when to ask again. TrashRecovery finds an entry's item (its recorded trash path, or else
 * its original name inside the home trash's files folder), and putBack runs moveBack on a
 * QtConcurrent worker and resumes the coroutine with the result. moveBack never replaces anything,
 * recreates missing parent folders, copies and removes across volumes, and deletes the item's
 * .trashinfo. TrashWatcher, between start and stop, recomputes a count@mtime fingerprint on
 * inotify events and on a timer, and increments revision each time it changes.
 */
#include "Velmora/Trash/TrashPutBack.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoro/QCoroFuture>
#include <QSocketNotifier>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include "Velmora/Trash/TrashDirectory.h"
#include "Velmora/Trash/TrashLocations.h"
#include "Velmora/Trash/Trasher.h"
#include "platform/FileOps.h"
#include "platform/Places.h"

namespace velmora {

// The payload means something different per kind: the abbreviated destination for
// destinationOccupied, the file system message for couldNotCreateParent, strerror text for
// moveFailed; notInTrash ignores it.
std::string TrashRecovery::Failure::errorDescription() const {
    switch (kind) {
    case Kind::destinationOccupied:
        return "Something already exists at " + payload + ". Move or rename it first, then try again.";
    case Kind::couldNotCreateParent:
        return "The original folder no longer exists and couldn’t be recreated: " + payload;
    case Kind::moveFailed: return "Couldn’t put it back: " + payload;
    case Kind::notInTrash: return "This item is no longer in the Trash — it can’t be put back.";
    }
    return {};
}

std::optional<std::string> TrashRecovery::userTrashURL() { return TrashLocations::userTrashFilesFolder(); }

// A recorded trashPath decides alone: if it is gone, the name-based guess is not tried. Without
// one the guess is the original last component inside the home trash, e.g. "~/Docs/a.txt" becomes
// "<files>/a.txt"; an item stored there under another name is not found.
std::optional<std::string> TrashRecovery::trashedItemURL(const AuditEntry& entry) {
    if (entry.outcome != kOutcomeMovedToTrash) return std::nullopt;
    if (entry.trashPath) {
        if (fileops::exists(*entry.trashPath)) return *entry.trashPath;
        return std::nullopt;
    }
    auto trash = userTrashURL();
    if (!trash) return std::nullopt;
    std::string candidate = places::joinPath(*trash, places::lastComponent(places::expandHome(entry.path)));
    if (fileops::exists(candidate)) return candidate;
    return std::nullopt;
}

namespace {

// No restoredPath is set, so the result's ok() is false.
TrashRecovery::PutBackResult fail(TrashRecovery::Failure::Kind kind, std::string payload = {}) {
    return {std::nullopt, TrashRecovery::Failure{kind, std::move(payload)}};
}

TrashRecovery::PutBackResult moveBack(const std::string& item, const std::string& destination) {
    using Kind = TrashRecovery::Failure::Kind;
    // The no-follow check makes even a dangling link at the destination count as occupied, so it
    // is never replaced.
    if (fileops::existsNoFollow(destination))
        return fail(Kind::destinationOccupied, places::abbreviateHome(destination));
    std::string parent = places::parentPath(destination);
    if (!fileops::existsNoFollow(parent)) {
        std::error_code ec;
        // Creates every missing ancestor; the error_code overload reports failure as text instead
        // of throwing.
        std::filesystem::create_directories(parent, ec);
        if (ec) return fail(Kind::couldNotCreateParent, ec.message());
    }
    // A cross-device rename falls back to copy-then-remove, whose errno replaces the rename's; a
    // successful rename clears the error.
    auto moved = fileops::moveNoReplace(item, destination);
    int error = moved.error;
    if (moved.status == fileops::MoveStatus::crossDevice)
        error = moveAcrossVolumes(item, destination);
    else if (moved.ok())
        error = 0;
    // Either result means something appeared at the destination after the check at the top.
    if (error == EEXIST || moved.status == fileops::MoveStatus::destinationExists)
        return fail(Kind::destinationOccupied, places::abbreviateHome(destination));
    // The item still existing counts as failure even with error 0, because moveAcrossVolumes
    // answers 0 when the copy finished but the source could not all be removed; EIO is reported
    // when no errno is known.
    if (error != 0 || fileops::existsNoFollow(item)) return fail(Kind::moveFailed, std::strerror(error ? error : EIO));
    // The item's .trashinfo goes with it, so other Trash tools don't list a ghost.
    std::string files = places::parentPath(item);
    // Only an item directly inside a folder named kFiles has an info file, at
    // "<trash>/info/<name><kInfoSuffix>"; a failed unlink does not undo the restore.
    if (places::lastComponent(files) == trash::kFiles) {
        std::string info = places::joinPath(places::joinPath(places::parentPath(files), trash::kInfo),
                                            places::lastComponent(item) + std::string(trash::kInfoSuffix));
        ::unlink(info.c_str());
    }
    return {destination, std::nullopt};
}

} // namespace

// The entry is taken by value so it stays alive across the suspension; the item is located on the
// caller's thread, only the move runs on the worker.
QCoro::Task<TrashRecovery::PutBackResult> TrashRecovery::putBack(AuditEntry entry) {
    auto item = trashedItemURL(entry);
    if (!item) co_return fail(Failure::Kind::notInTrash);
    std::string destination = places::expandHome(entry.path);
    // Named, not a temporary in the co_await: g++ 12 destroys such temporaries twice.
    auto work = [item = *item, destination] { return moveBack(item, destination); };
    auto future = QtConcurrent::run(work);
    PutBackResult result = co_await future;
    co_return result;
}

TrashWatcher::TrashWatcher(QObject* parent) : QObject(parent) {}

TrashWatcher::~TrashWatcher() { closeSource(); }

// Each setter emits its signal only on an actual change, so bindings are not woken for nothing.
void TrashWatcher::setRevision(int v) {
    if (v == revision_) return;
    revision_ = v;
    emit revisionChanged();
}

void TrashWatcher::setIsWatching(bool v) {
    if (v == isWatching_) return;
    isWatching_ = v;
    emit isWatchingChanged();
}

void TrashWatcher::setFingerprint(const QString& v) {
    if (v == fingerprint_) return;
    fingerprint_ = v;
    emit fingerprintChanged();
}

bool TrashWatcher::canPutBack(const AuditEntry& entry) const {
    (void)revision_; // a view that asks depends on the revision
    return TrashRecovery::trashedItemURL(entry).has_value();
}

QString TrashWatcher::fingerprintOf(const std::string& folder) {
    long long count = -1;
    if (DIR* d = opendir(folder.c_str())) {
        count = 0;
        while (dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++count;
        closedir(d);
    }
    double modified = 0;
    struct stat st {};
    if (stat(folder.c_str(), &st) == 0) modified = double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) / 1e9;
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, modified, std::chars_format::fixed);
    std::string number(buf, ec == std::errc() ? end : buf);
    if (number.find('.') == std::string::npos) number += ".0";
    return QString::fromStdString(std::to_string(count) + "@" + number);
}

// With no home trash nothing changes; revision moves only when the fingerprint differs, which is
// what makes views call canPutBack again.
void TrashWatcher::refreshFingerprint() {
    auto trash = TrashRecovery::userTrashURL();
    if (!trash) return;
    QString print = fingerprintOf(*trash);
    if (print == fingerprint_) return;
    setFingerprint(print);
    setRevision(revision_ + 1);
}

// Does nothing when already watching or when the home trash does not exist (it is never created
// here). The fingerprint is taken before watching begins.
void TrashWatcher::start() {
    if (isWatching_) return;
    auto trash = TrashRecovery::userTrashURL();
    if (!trash) return;
    setIsWatching(true);
    refreshFingerprint();

    descriptor_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // IN_NONBLOCK lets the drain loop below end when the queue is empty instead of blocking the
    // main thread; if the watch cannot be added the descriptor is closed and only the timer polls.
    if (descriptor_ >= 0 && inotify_add_watch(descriptor_, trash->c_str(),
                                              IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                                  IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_ONLYDIR) < 0) {
        ::close(descriptor_);
        descriptor_ = -1;
    }
    if (descriptor_ >= 0) {
        source_ = new QSocketNotifier(descriptor_, QSocketNotifier::Read, this);
        connect(source_, &QSocketNotifier::activated, this, [this] {
            char buf[4096];
            // The events themselves are ignored: the queue is drained and one refresh covers them
            // all.
            while (::read(descriptor_, buf, sizeof buf) > 0) {}
            refreshFingerprint();
        });
    }
    ticker_ = new QTimer(this);
    ticker_->setInterval(kTickMilliseconds);
    ticker_->setTimerType(Qt::PreciseTimer);
    connect(ticker_, &QTimer::timeout, this, &TrashWatcher::tick);
    ticker_->start();
}

// The notifier is deleted before its descriptor is closed, so it never watches a closed
// descriptor.
void TrashWatcher::closeSource() {
    delete source_;
    source_ = nullptr;
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = -1;
}

// Deletes the timer and the inotify source; start may be called again afterwards.
void TrashWatcher::stop() {
    if (!isWatching_) return;
    setIsWatching(false);
    closeSource();
    delete ticker_;
    ticker_ = nullptr;
}

} // namespace velmora
