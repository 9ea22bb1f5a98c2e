/*
 * Checks the volume enumeration functions against real mounts the tests make themselves: labelled
 * loop devices (LoopVolume), tmpfs and bind mounts (ScopedMount), a device reached through a
 * symlink and a btrfs subvolume. The machine's own mounts appear in the same list, so each test
 * finds its entries with byMountPoint and otherwise asserts only rules that hold for every entry.
 * The watcher test needs the Qt application from app() and pumps events until VolumeWatcher's list
 * shows a mount or an unmount. Checks that another test's mounts could disturb are made only when
 * the list stayed the same.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <linux/btrfs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "Velmora/DiskModel/DiskEnumerator.h"
#include "tests/DiskModel/Mounts.h"
#include "tests/DiskModel/QtLoop.h"
#include "tests/support/TestSupport.h"

using namespace velmora;
using namespace velmora::test;

namespace {

// Points into `list`, so it is valid only while that vector lives unchanged, and two results
// compared with EXPECT_LT compare list positions. Null when no entry has exactly that mount point.
const DiskVolume* byMountPoint(const std::vector<DiskVolume>& list, const std::string& mp) {
    auto it = std::find_if(list.begin(), list.end(), [&](const DiskVolume& v) { return v.mountPoint == mp; });
    return it == list.end() ? nullptr : &*it;
}

// Drops the first five characters, so a device path such as "/dev/loop3" gives "loop3", the form
// volume ids and mountedDeviceName use.
std::string shortName(const std::string& device) { return device.substr(5); }

} // namespace

// Digit runs compare by value ("Backup 9" before "Backup 10"), letters ignore case ("alpha" before
// "Beta"), a prefix comes first, and "Data" is not before "data".
TEST(Volumes, NaturalNameOrder) {
    struct Case {
        const char* a;
        const char* b;
        bool less;
    };
    for (auto c : {Case{"Backup 9", "Backup 10", true},
                   {"Backup 10", "Backup 9", false},
                   {"disk2", "Disk10", true},
                   {"alpha", "Beta", true},
                   {"Beta", "alpha", false},
                   {"x", "x", false},
                   {"x", "x1", true},
                   {"v007", "v7a", true},
                   {"Data", "data", false}})
        EXPECT_EQ(naturalNameLess(c.a, c.b), c.less) << c.a << " < " << c.b;
}

TEST(Volumes, LoopVolumesAreListedByLabelAfterTheBootVolume) {
    TempDir dir{"velmora-volumes"};
    makeDirs(dir / "b10");
    makeDirs(dir / "b9");
    makeDirs(dir / "ram");
    makeDirs(dir / "part");
    // By bytes "Backup 10" would sort first, since '1' is below '9'; the list must put "Backup 9"
    // first.
    LoopVolume ten(dir / "ten.img", dir / "b10", "Backup 10");
    ASSERT_TRUE(ten.ok());
    LoopVolume nine(dir / "nine.img", dir / "b9", "Backup 9");
    ASSERT_TRUE(nine.ok());
    auto ram = ScopedMount::tmpfs(dir / "ram");
    ASSERT_TRUE(ram.ok());
    makeDirs(dir / "b9/inside");
    // The bind mount shares nine's device but is only a folder of it, so the list must leave it
    // out.
    auto part = ScopedMount::bind(dir / "b9/inside", dir / "part"); // part of a file system: not a volume
    ASSERT_TRUE(part.ok());

    auto list = listMountedVolumes();
    const DiskVolume* v10 = byMountPoint(list, dir / "b10");
    const DiskVolume* v9 = byMountPoint(list, dir / "b9");
    ASSERT_TRUE(v10 && v9);
    EXPECT_EQ(v10->name, "Backup 10");
    EXPECT_EQ(v10->id, shortName(ten.device()));
    EXPECT_FALSE(v10->isBoot);
    EXPECT_FALSE(v10->isInternal); // loop devices are virtual
    EXPECT_LT(v9, v10);            // natural order: 9 before 10
    EXPECT_EQ(byMountPoint(list, dir / "ram"), nullptr);
    EXPECT_EQ(byMountPoint(list, dir / "part"), nullptr);
    for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].isBoot, list[i].mountPoint == "/");
    // Only when "/" has a device name must the list open with the boot volume; a root without one,
    // like the tmpfs here, yields no boot entry.
    if (mountedDeviceName("/")) {
        ASSERT_FALSE(list.empty());
        EXPECT_TRUE(list[0].isBoot);
        EXPECT_EQ(list[0].mountPoint, "/");
    }

    // "inside" is a folder in nine's volume and not a mount point, so its device is nine's loop
    // device; a tmpfs or a missing path gives nullopt rather than an error.
    EXPECT_EQ(mountedDeviceName(dir / "b9/inside"), shortName(nine.device()));
    EXPECT_EQ(mountedDeviceName(dir / "ram"), std::nullopt);
    EXPECT_EQ(mountedDeviceName(dir / "missing"), std::nullopt);
    EXPECT_EQ(volumeName(dir / "b10"), "Backup 10");
    EXPECT_EQ(volumeName(dir / "ram"), std::nullopt);
}

// A volume mounted through a link to its device is named by the kernel's device name, and a btrfs
// subvolume mounted on its own is a whole volume (a bind mount of a folder in it is not).
TEST(Volumes, LinkedDevicesAndBtrfsSubvolumes) {
    TempDir dir{"velmora-volumes-dev"};
    for (auto f : {"first", "linked", "top", "sub", "part"}) makeDirs(dir / f);

    LoopVolume ext(dir / "ext.img", dir / "first", "Linked");
    ASSERT_TRUE(ext.ok());
    // Remounted through a symlink to the loop device, so the mount table names the link; the entry
    // must still carry the kernel's device name.
    ext.unmount();
    ASSERT_EQ(symlink(ext.device().c_str(), (dir / "alias").c_str()), 0);
    auto linked = ScopedMount::device(dir / "alias", dir / "linked", "ext4"); // the mount table keeps the link
    ASSERT_TRUE(linked.ok());

    LoopVolume bt(dir / "bt.img", dir / "top", "Bt Vol", "btrfs");
    ASSERT_TRUE(bt.ok());
    {
        // Makes subvolume "@" at the btrfs top level with BTRFS_IOC_SUBVOL_CREATE on the mounted
        // directory; the zeroed args keep args.name terminated because strncpy copies at most one
        // byte short of its size.
        int fd = open((dir / "top").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        btrfs_ioctl_vol_args args{};
        std::strncpy(args.name, "@", sizeof args.name - 1);
        int rc = ioctl(fd, BTRFS_IOC_SUBVOL_CREATE, &args);
        close(fd);
        ASSERT_EQ(rc, 0);
    }
    // Made before the top level is unmounted, so once only subvol=@ is mounted at "sub" the folder
    // is reachable as sub/inner for the bind mount.
    makeDirs(dir / "top/@/inner");
    bt.unmount();
    auto sub = ScopedMount::device(bt.device(), dir / "sub", "btrfs", "subvol=@");
    ASSERT_TRUE(sub.ok());
    auto part = ScopedMount::bind(dir / "sub/inner", dir / "part");
    ASSERT_TRUE(part.ok());

    auto list = listMountedVolumes();
    const DiskVolume* l = byMountPoint(list, dir / "linked");
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->id, shortName(ext.device()));
    EXPECT_EQ(l->name, "Linked");
    EXPECT_EQ(mountedDeviceName(dir / "linked"), shortName(ext.device()));
    EXPECT_EQ(volumeName(dir / "linked"), "Linked");

    const DiskVolume* b = byMountPoint(list, dir / "sub");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->id, shortName(bt.device()));
    EXPECT_EQ(b->name, "Bt Vol");
    EXPECT_EQ(byMountPoint(list, dir / "part"), nullptr);
    EXPECT_EQ(mountedDeviceName(dir / "part"), shortName(bt.device()));
}

TEST(Volumes, WatcherFollowsMountsAndUnmounts) {
    app();
    TempDir dir{"velmora-watch"};
    makeDirs(dir / "vol");
    makeDirs(dir / "ram");
    VolumeWatcher watcher;
    int changes = 0;
    QObject::connect(&watcher, &VolumeWatcher::volumesChanged, [&] { ++changes; });
    watcher.start();
    watcher.start(); // a second start does nothing
    EXPECT_TRUE(watcher.isWatching());
    // Reloading the same list notifies nobody (other tests may mount things meanwhile).
    auto before = watcher.volumes();
    const int changesBefore = changes;
    watcher.reload();
    if (watcher.volumes() == before) {
        EXPECT_EQ(changes, changesBefore);
    }

    {
        LoopVolume vol(dir / "vol.img", dir / "vol", "Watched");
        ASSERT_TRUE(vol.ok());
        // The watcher learns of mounts through the event loop, so spinUntil pumps it until the
        // volume shows; false means it never did.
        ASSERT_TRUE(spinUntil([&] { return byMountPoint(watcher.volumes(), dir / "vol") != nullptr; }));
        EXPECT_EQ(byMountPoint(watcher.volumes(), dir / "vol")->name, "Watched");
        int afterMount = changes;
        EXPECT_GE(afterMount, 1);

        // A tmpfs is no volume: its mount wakes the watcher but changes nothing it shows.
        auto shown = watcher.volumes();
        auto ram = ScopedMount::tmpfs(dir / "ram");
        ASSERT_TRUE(ram.ok());
        // One pass of the event loop lets the watcher handle the tmpfs mount before the lists are
        // compared.
        QCoreApplication::processEvents();
        if (watcher.volumes() == shown) {
            EXPECT_EQ(changes, afterMount);
        }
        ram.unmount();

        vol.unmount();
        ASSERT_TRUE(spinUntil([&] { return byMountPoint(watcher.volumes(), dir / "vol") == nullptr; }));
    }
}
