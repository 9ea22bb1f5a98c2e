/*
 * Checks the JSON coding of sync jobs, states, snapshots and outcomes, plus the job helpers for
 * target and display name. Decoding a job is strict: a missing required key or an unknown enum
 * value throws DecodeError, and one bad job fails a whole list. States decode leniently apart from
 * their kind.
 */
#include <gtest/gtest.h>

#include "VelmoraSync/SyncModel.h"

using namespace velmora;
using namespace velmora::sync;

namespace {

// Fills every field, including the optional ones, so a round trip exercises each key; the
// fractional lastRun checks that sub-second time survives.
SyncJob sampleJob() {
    SyncJob j;
    j.name = "Photos";
    j.connectionID = Uuid::create();
    j.localPath = "/home/ann/Pictures";
    j.remoteSubpath = "backup/pics";
    j.direction = SyncDirection::toRemote;
    j.excludes = {"*.tmp", "build"};
    j.schedule = SyncSchedule{SyncUnit::days, 1, 3, 15, 2, 1};
    j.lastRun = Date{780000000.25};
    SyncOutcome o;
    o.succeeded = true;
    o.transferred = 3;
    o.conflicts = {"a/b.txt"};
    o.duration = 1.5;
    o.clockSkewSeconds = 120;
    j.lastOutcome = o;
    j.hasBaseline = true;
    return j;
}

} // namespace

TEST(SyncModel, JobRoundTripsAndKeepsKeyNames) {
    auto job = sampleJob();
    Json j = toJson(job);
    EXPECT_TRUE(j.contains("interval"));
    // The schedule is written under the key interval, and an unset volumeID writes no key.
    EXPECT_FALSE(j.contains("schedule"));
    EXPECT_FALSE(j.contains("volumeID"));
    EXPECT_EQ(j["id"], job.id.toString());
    EXPECT_EQ(jobFromJson(json::parse(json::encode(j))), job);
    // An empty volumeID still counts as set and survives the round trip.
    job.volumeID = "";
    job.volumeName = "Backup";
    EXPECT_EQ(jobFromJson(toJson(job)), job);
}

TEST(SyncModel, StrictKeysFailTheWholeRule) {
    for (const char* key : {"hasBaseline", "id", "excludes", "interval", "direction"}) {
        Json j = toJson(sampleJob());
        j.erase(key);
        EXPECT_THROW(jobFromJson(j), json::DecodeError) << key;
        Json file = Json::array({toJson(sampleJob()), j});
        EXPECT_THROW(jobsFromJson(file), json::DecodeError) << key;
    }
    Json j = toJson(sampleJob());
    j["direction"] = "sideways";
    EXPECT_THROW(jobFromJson(j), json::DecodeError);
    j = toJson(sampleJob());
    j["lastOutcome"].erase("wasCancelled");
    EXPECT_THROW(jobFromJson(j), json::DecodeError);
    j = toJson(sampleJob());
    // lastRun may be null, and interval still accepts an old string form such as daily.
    j["lastRun"] = nullptr;
    j["interval"] = "daily";
    auto decoded = jobFromJson(j);
    EXPECT_FALSE(decoded.lastRun);
    EXPECT_EQ(decoded.schedule.unit, SyncUnit::days);
}

TEST(SyncModel, TargetAndDisplayName) {
    SyncJob j;
    j.connectionID = Uuid::create();
    // target() picks the volume whenever volumeID is set, even to an empty string, and the
    // connection otherwise.
    EXPECT_EQ(j.target(), SyncTarget::forConnection(j.connectionID));
    j.volumeID = "";
    EXPECT_EQ(j.target(), SyncTarget::forVolume(""));
    struct Case {
        const char* name;
        const char* path;
        const char* shown;
    } cases[] = {{"", "/Users/ann/Documents/", "Documents"},
                 {"", "", "Untitled sync"},
                 {"  ", "/x/y", "  "},
                 {"Mine", "/x/y", "Mine"},
                 {"", "/x/y//", "y"}};
    // displayName uses the name when it is non-empty, whitespace included; otherwise it uses the
    // last path component, ignoring trailing slashes, or Untitled sync when the path is empty too.
    for (auto& c : cases) {
        j.name = c.name;
        j.localPath = c.path;
        EXPECT_EQ(j.displayName(), c.shown);
    }
}

TEST(SyncModel, StatesDecodeLeniently) {
    // A message that isn't a string becomes empty and idle drops its message; only a missing or
    // unknown kind throws, and idle encodes as its kind alone.
    EXPECT_EQ(stateFromJson({{"kind", "idle"}, {"message", "x"}}), SyncState::idle());
    EXPECT_EQ(stateFromJson({{"kind", "running"}}), SyncState::running(""));
    EXPECT_EQ(stateFromJson({{"kind", "blocked"}, {"message", 4}}), SyncState::blocked(""));
    EXPECT_EQ(stateFromJson({{"kind", "queued"}, {"message", "Wait"}}), SyncState::queued("Wait"));
    EXPECT_THROW(stateFromJson({{"message", "x"}}), json::DecodeError);
    EXPECT_THROW(stateFromJson({{"kind", "sleeping"}}), json::DecodeError);
    EXPECT_EQ(toJson(SyncState::idle()), (Json{{"kind", "idle"}}));
}

TEST(SyncModel, SnapshotsRoundTripAndEmptyObjectIsEmpty) {
    // Every key of a snapshot is optional: an empty object gives empty jobs, states and progress.
    auto empty = snapshotFromJson(Json::object());
    EXPECT_TRUE(empty.jobs.empty() && empty.stateByID.empty() && empty.progressByID.empty());
    SyncSnapshot s;
    s.jobs = {sampleJob()};
    s.stateByID[s.jobs[0].id] = SyncState::running("Syncing…");
    SyncProgress p;
    p.bytes = 10;
    p.eta = 3;
    p.active = {{"a", 1, 2}};
    p.note = "n";
    s.progressByID[s.jobs[0].id] = p;
    auto back = snapshotFromJson(json::parse(json::encode(toJson(s))));
    EXPECT_EQ(back.jobs, s.jobs);
    EXPECT_EQ(back.stateByID, s.stateByID);
    EXPECT_EQ(back.progressByID, s.progressByID);
    EXPECT_THROW(snapshotFromJson({{"jobs", 3}}), json::DecodeError);
}

TEST(SyncModel, OutcomeSummaries) {
    SyncOutcome o;
    o.succeeded = true;
    o.conflicts = {"a", "b"};
    // A success with nothing copied or set aside reads Already in step even with conflicts listed;
    // a failure shows its message, empty here.
    EXPECT_EQ(o.summary(), "Already in step");
    o.transferred = 3;
    o.setAside = 2;
    o.conflicts = {"a"};
    EXPECT_EQ(o.summary(), "3 copied, 2 kept as .velmora-old, 1 changed on both sides");
    o.succeeded = false;
    o.message = "";
    EXPECT_EQ(o.summary(), "");
}
