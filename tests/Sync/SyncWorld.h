/*
 * A throwaway sync setup for engine tests: a temporary directory holding a local folder, a drive
 * folder and a support folder, plus factories for engines and rules. The engine's hooks read this
 * world's fields on every call, so a test can change `mounted`, `unmounted`, `statuses` or
 * `volumes` after building the engine and the next tick sees it. Log lines go into a vector
 * guarded by `logLock`, which `logged` and `logLines` also take, since runs may log from other
 * threads. The world must outlive every engine it makes, because each hook captures `this`.
 */
#pragma once
#include <fcntl.h>
#include <functional>
#include <thread>
#include <unistd.h>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "VelmoraSync/SyncEngine.h"
#include "tests/support/TestSupport.h"

// A folder pair for engine tests: the local folder, the drive's mount point, the support folder,
// and an engine whose drive questions and log lines the test controls and reads.
struct SyncPath {
    std::string path;
    operator std::string() const { return path; }
    // Joins without checking that anything exists, e.g. a root of "/tmp/x" with "gone" gives
    // "/tmp/x/gone".
    std::string operator/(std::string_view relative) const { return path + "/" + std::string(relative); }
    const char* c_str() const { return path.c_str(); }
};

struct SyncWorld {
    velmora::test::TempDir dir{"velmora-sync"};
    SyncPath root{dir.path()};
    SyncPath local{dir / "local"};
    SyncPath support{dir / "support"};
    std::string drive = dir / "drive";
    velmora::Uuid connection = velmora::Uuid::create();
    // Setting this false hides every target at once, while `unmounted` hides single targets.
    bool mounted = true;
    // Targets missing from this map report `ready` through the `targetStatus` hook.
    std::map<velmora::sync::SyncTarget, velmora::sync::SyncEngine::TargetStatus> statuses;
    std::set<velmora::sync::SyncTarget> unmounted;
    // Starts as an empty list; a test may assign a new function at any time, because the hook
    // below calls through this member.
    std::function<std::vector<velmora::sync::AttachedVolume>()> volumes = [] {
        return std::vector<velmora::sync::AttachedVolume>{};
    };
    // Mutable so the const `logged` and `logLines` can still lock it.
    mutable std::mutex logLock;
    std::vector<std::string> lines;

    SyncWorld() {
        // Only the local and drive folders are created here; the support folder is left for the
        // engine to use.
        velmora::test::makeDirs(local);
        velmora::test::makeDirs(drive);
    }

    // The `tick` argument is passed into the engine's options next to the support folder; the
    // scheduler test passes 20 ms instead of the 30 s default.
    std::unique_ptr<velmora::sync::SyncEngine> engine(std::chrono::nanoseconds tick = std::chrono::seconds(30)) {
        using namespace velmora::sync;
        SyncEngine::Options o{support, std::nullopt, std::chrono::milliseconds(500), tick};
        SyncEngine::Hooks h;
        h.mountPoint = [this](const SyncTarget& t) -> std::optional<std::string> {
            // Every visible target resolves to the same drive folder, so rules differ only by
            // name, path or volume fields.
            if (!mounted || unmounted.count(t)) return std::nullopt;
            return drive;
        };
        h.targetStatus = [this](const SyncTarget& t) {
            auto it = statuses.find(t);
            return it == statuses.end() ? SyncEngine::TargetStatus::ready : it->second;
        };
        h.log = [this](const std::string& line) {
            std::lock_guard l(logLock);
            lines.push_back(line);
        };
        // Wrapping the member in a lambda means a later reassignment of `volumes` still takes
        // effect in an existing engine.
        h.volumes = [this] { return volumes(); };
        return std::make_unique<SyncEngine>(o, h);
    }

    velmora::sync::SyncJob rule(const std::string& name, velmora::sync::SyncDirection direction) const {
        velmora::sync::SyncJob j;
        j.name = name;
        // Every rule shares the world's connection and local folder; tests overwrite schedule,
        // path or volume fields before adding it.
        j.connectionID = connection;
        j.localPath = local;
        j.direction = direction;
        j.schedule = velmora::sync::SyncSchedule{velmora::sync::SyncUnit::days, 1, 2, 0, 2, 1};
        return j;
    }

    // A folder holding one sparse file of `gigabytes`: reading it keeps a run busy for a while.
    std::string slowFolder(int gigabytes) const {
        std::string folder = root / "big";
        velmora::test::makeDirs(folder);
        std::string path = folder + "/large.bin";
        // Shifting by 30 turns gigabytes into bytes, e.g. 6 gives 6442450944; `off_t` is widened
        // before the shift so it cannot overflow an int.
        int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        if (fd >= 0) {
            // A failed resize clears the folder name, and callers assert that the result is not
            // empty.
            if (::ftruncate(fd, off_t(gigabytes) << 30) != 0) folder.clear();
            ::close(fd);
        }
        return folder;
    }
    // Waits until the rule's state says it runs.
    void awaitRunning(const velmora::sync::SyncEngine& e, const velmora::Uuid& id) const {
        // Past "Starting…", which a run asked for shows before its thread takes the drive.
        auto going = [&] {
            auto s = e.state(id);
            return s->kind == velmora::sync::SyncState::Kind::running && s->message != "Starting…";
        };
        // Polls at most 500 times, 10 ms apart, about five seconds, then returns whatever the
        // state is; callers check the outcome themselves.
        for (int i = 0; i < 500 && !going(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    // Matches a substring of any captured line, not a whole line.
    bool logged(const std::string& part) const {
        std::lock_guard l(logLock);
        for (auto& line : lines)
            if (line.find(part) != std::string::npos) return true;
        return false;
    }
    std::vector<std::string> logLines() const {
        std::lock_guard l(logLock);
        // Returns a copy under the lock, so the caller can walk it while runs keep logging.
        return lines;
    }
};
