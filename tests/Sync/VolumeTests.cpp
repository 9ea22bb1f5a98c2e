/*
 * Mounts a loop volume named SyncTarget under the temporary root and checks that the
 * attached-volume listing reports it by a 36-character id and its name, and never lists "/". An
 * engine tick is then checked to copy the volume's current name into a rule that stored an older
 * one.
 */
#include <gtest/gtest.h>

#include "VelmoraSync/SyncEngine.h"
#include "platform/FileOps.h"
#include "tests/DiskModel/Mounts.h"
#include "tests/Sync/SyncWorld.h"

using namespace velmora;
using namespace velmora::sync;

TEST(SyncVolumes, AnAttachedExt4VolumeIsListedByItsUuidAndNeverTheRoot) {
    SyncWorld w;
    test::makeDirs(w.root / "mnt");
    test::LoopVolume volume(w.root / "vol.img", w.root / "mnt", "SyncTarget");
    ASSERT_TRUE(volume.ok());
    auto all = AttachedVolume::all();
    const AttachedVolume* ours = nullptr;
    for (auto& v : all) {
        EXPECT_NE(v.path, "/");
        if (v.path == std::string(w.root / "mnt")) ours = &v;
    }
    ASSERT_TRUE(ours);
    EXPECT_EQ(ours->name, "SyncTarget");
    // 36 characters is the length of a UUID in its hyphenated text form.
    EXPECT_EQ(ours->id.size(), 36u) << ours->id;
    EXPECT_EQ(SyncEngine::volumeMountPoint(ours->id), std::string(w.root / "mnt"));
    EXPECT_EQ(AttachedVolume::find(ours->id), *ours);

    // The engine copies the volume's current name into its rules at each tick.
    w.volumes = [] { return AttachedVolume::all(); };
    auto e = w.engine();
    auto r = w.rule("on volume", SyncDirection::toRemote);
    r.volumeID = ours->id;
    r.volumeName = "Old name";
    // Hiding the target from the mountPoint hook leaves the rule waiting, so the state message
    // shows which name the tick stored.
    w.unmounted.insert(r.target());
    e->start(false);
    e->addJob(r);
    e->tick();
    EXPECT_EQ(e->jobs()[0].volumeName, "SyncTarget");
    EXPECT_EQ(e->state(r.id), SyncState::waitingForMount("Waiting for SyncTarget to be plugged in"));
    volume.unmount();
    // Once unmounted, the static lookup by id finds no mount point.
    EXPECT_FALSE(SyncEngine::volumeMountPoint(ours->id));
}
