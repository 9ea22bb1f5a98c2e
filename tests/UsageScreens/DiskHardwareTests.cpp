// The drive probe over a fixture sysfs tree and a stand-in smartctl, and the volume card it feeds.
#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>

#include "Velmora/DiskModel/DiskHardware.h"
#include "Velmora/UsageScreens/DiskUsageScreen.h"
#include "tests/support/TestSupport.h"

using namespace velmora;
namespace fs = std::filesystem;

namespace {

// /sys/devices/<device path>/block/<disk> with a link in /sys/class/block, as the kernel lays it out.
struct SysTree {
    // The temporary directory is the whole fake sysfs, and roots.sysClassBlock points inside it,
    // so the probe reads only what this fixture writes.
    test::TempDir dir{"velmora-sysfs"};
    DriveProbeRoots roots;
    SysTree() {
        roots.sysClassBlock = dir / "class/block";
        // A test that wants a S.M.A.R.T. answer writes its own script and points roots.smartctl at
        // it.
        roots.smartctl = "";
        fs::create_directories(roots.sysClassBlock);
    }
    // Lays out one disk under devices/<devicePath>/block/<name> with its size in sectors,
    // queue/rotational, removable and an optional device/model. It links the disk from class/block
    // and returns the real directory, so callers can add partitions or extra files such as a loop
    // backing file.
    std::string disk(const std::string& devicePath, const std::string& name, int64_t sectors, int rotational,
                     int removable, const std::string& model) {
        // The device path segments (ata, usb, nvme, virtual) are all that tells the drives apart
        // on the bus in the first test.
        const std::string d = dir / ("devices/" + devicePath + "/block/" + name);
        test::writeFile(d + "/size", std::to_string(sectors) + "\n");
        test::writeFile(d + "/queue/rotational", std::to_string(rotational) + "\n");
        test::writeFile(d + "/removable", std::to_string(removable) + "\n");
        // An empty model writes no model file, which the loop device relies on so its name comes
        // from the backing file instead.
        if (!model.empty()) test::writeFile(d + "/device/model", model);
        fs::create_symlink(d, roots.sysClassBlock + "/" + name);
        return d;
    }
    // A partition is a child directory of its disk that holds a `partition` file, and it gets its
    // own class/block link so it can be looked up by name.
    void partition(const std::string& diskDir, const std::string& name) {
        const std::string p = diskDir + "/" + name;
        test::writeFile(p + "/partition", "1\n");
        test::writeFile(p + "/size", "100\n");
        fs::create_symlink(p, roots.sysClassBlock + "/" + name);
    }
};

} // namespace

// Four block devices: a SATA SSD with one partition, a rotational removable USB disk, an NVMe disk
// and a loop device backed by an image file.
TEST(DiskHardware, ReadsBusMediumAndModelFromSysfs) {
    SysTree t;
    const auto sda =
        t.disk("pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0", "sda", 1000, 0, 0, "Samsung SSD 870   ");
    t.partition(sda, "sda2");
    t.disk("pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0", "sdb", 2000, 1, 1, "USB Stick");
    t.disk("pci0000:00/0000:01:00.0/nvme/nvme0", "nvme0n1", 4000, 0, 0, "WD Black");
    const auto loop = t.disk("virtual", "loop3", 10, 0, 0, "");
    test::writeFile(loop + "/loop/backing_file", "/var/tmp/fixture.img\n");

    // A partition maps to its parent disk, a disk maps to itself, and an unknown name comes back
    // unchanged.
    EXPECT_EQ(wholeDiskIdentifier("sda2", t.roots), "sda");
    EXPECT_EQ(wholeDiskIdentifier("sda", t.roots), "sda");
    EXPECT_EQ(wholeDiskIdentifier("nosuch", t.roots), "nosuch");

    // Probing the partition reports the whole disk it sits on.
    auto h = DiskHardware::ofDevice("sda2", t.roots);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->device, "sda");
    EXPECT_EQ(h->model, "Samsung SSD 870");
    EXPECT_EQ(h->busProtocol, "sata");
    // 1000 sectors × 512 bytes = 512000.
    EXPECT_EQ(h->capacity, 512000);
    // rotational 0 reads as solid state; sdb, written with rotational 1, reads as not solid state
    // below.
    EXPECT_EQ(h->isSolidState, std::optional<bool>(true));
    EXPECT_TRUE(h->isInternal);
    EXPECT_FALSE(h->isVirtual);
    EXPECT_EQ(h->smartStatus, std::nullopt); // no smartctl: unknown

    auto usb = DiskHardware::ofDevice("sdb", t.roots);
    ASSERT_TRUE(usb);
    EXPECT_EQ(usb->busProtocol, "usb");
    EXPECT_EQ(usb->isSolidState, std::optional<bool>(false));
    EXPECT_TRUE(usb->isRemovable);
    EXPECT_FALSE(usb->isInternal);

    // A loop device counts as virtual, its bus is "loop", and its model is the last component of
    // the backing file's path.
    auto lo = DiskHardware::ofDevice("loop3", t.roots);
    ASSERT_TRUE(lo);
    EXPECT_TRUE(lo->isVirtual);
    EXPECT_EQ(lo->busProtocol, "loop");
    EXPECT_EQ(lo->model, "fixture.img");

    // The expected order is by identifier: nvme0n1, sda, sdb.
    const auto physical = listPhysicalDrives(t.roots);
    ASSERT_EQ(physical.size(), 3u); // the loop device is virtual, the partition no disk
    EXPECT_EQ(physical[0].id, "nvme0n1");
    EXPECT_EQ(physical[1].id, "sda");
    EXPECT_EQ(physical[2].id, "sdb");
    // Only sdb, the removable USB disk, counts as external.
    const auto external = listExternalDrives(t.roots);
    ASSERT_EQ(external.size(), 1u);
    EXPECT_EQ(external[0].id, "sdb");
}

// Every case overwrites the same script path and probes again. passed:true gives "Verified".
// passed:false gives "Failing" even with a nonzero exit. Output that is not JSON, or JSON without
// smart_status, gives no status, and so does a script that outlives the timeout.
TEST(DiskHardware, SmartStatusFromSmartctlWithATimeOut) {
    SysTree t;
    t.disk("pci0000:00/ata1/host0/target0:0:0/0:0:0:0", "sda", 1000, 0, 0, "Disk");
    struct Case {
        const char* script;
        std::optional<std::string> status;
    } cases[] = {
        {"#!/bin/sh\necho '{\"smart_status\":{\"passed\":true}}'\n", "Verified"},
        {"#!/bin/sh\necho '{\"smart_status\":{\"passed\":false}}'\nexit 8\n", "Failing"},
        {"#!/bin/sh\necho 'not json'\n", std::nullopt},
        {"#!/bin/sh\necho '{\"device\":{}}'\n", std::nullopt},
        {"#!/bin/sh\nexec sleep 30\n", std::nullopt},
    };
    for (const auto& c : cases) {
        const std::string tool = t.dir / "smartctl";
        test::writeFile(tool, c.script);
        // The script must be executable for the probe to run it.
        chmod(tool.c_str(), 0755);
        t.roots.smartctl = tool;
        // With 300 ms, the sleeping case must end in no status well before its 30 s sleep
        // finishes.
        t.roots.smartTimeoutMs = 300;
        auto h = DiskHardware::ofDevice("sda", t.roots);
        ASSERT_TRUE(h);
        EXPECT_EQ(h->smartStatus, c.status) << c.script;
    }
}

TEST(VolumeCard, IconChipsAndDetailFromTheDrivesFacts) {
    // Builds a drive with a 500 GB capacity and a USB bus unless told otherwise. It is wrapped in
    // an optional so the unprobed cases can pass nullopt through the same table.
    auto facts = [](bool virt, std::optional<bool> ssd, bool internal, std::optional<std::string> smart,
                    int64_t capacity = 500000000000, std::string bus = "usb") {
        DiskHardware h;
        h.device = "sdb";
        h.model = "Fast Disk";
        h.busProtocol = std::move(bus);
        h.capacity = capacity;
        h.isSolidState = ssd;
        h.isInternal = internal;
        h.isVirtual = virt;
        h.smartStatus = std::move(smart);
        return std::optional<DiskHardware>(h);
    };
    struct Case {
        const char* name;
        std::optional<DiskHardware> h;
        bool boot;
        const char* icon;
        QStringList chips;
        const char* detail;
    } cases[] = {
        {"unprobed startup volume", std::nullopt, true, "internaldrive.fill", {"Startup Disk"}, "Mounted at /m"},
        {"unprobed other volume", std::nullopt, false, "externaldrive", {}, "Mounted at /m"},
        {"external SSD, verified",
         facts(false, true, false, "Verified"),
         false,
         "externaldrive.fill",
         {"SSD", "External", "S.M.A.R.T. Verified"},
         "500 GB \u00B7 USB \u00B7 volume \u201CData\u201D \u00B7 /dev/sdb"},
        {"internal startup SSD: no bus chip",
         facts(false, true, true, std::nullopt),
         true,
         "internaldrive.fill",
         {"Startup Disk", "SSD"},
         "500 GB \u00B7 USB \u00B7 volume \u201CData\u201D \u00B7 /dev/sdb"},
        {"internal hard drive failing",
         facts(false, false, true, "Failing"),
         false,
         "internaldrive.fill",
         {"Hard Drive", "Internal", "S.M.A.R.T. Failing"},
         "500 GB \u00B7 USB \u00B7 volume \u201CData\u201D \u00B7 /dev/sdb"},
        {"disk image: no bus chip",
         facts(true, true, false, std::nullopt, 0, "loop"),
         false,
         "opticaldisc",
         {"Disk Image"},
         "Loop device \u00B7 volume \u201CData\u201D \u00B7 /dev/sdb"},
        {"no solid-state flag, not supported, unknown internal bus",
         facts(false, std::nullopt, true, "Not Supported", 1, "unknown"),
         false,
         "internaldrive.fill",
         {"Internal"},
         "1 byte \u00B7 Internal \u00B7 volume \u201CData\u201D \u00B7 /dev/sdb"},
    };
    // For each case this checks the icon, the chip texts and the detail line for volume "Data"
    // mounted at "/m". Without probed facts the card falls back on the boot flag and on "Mounted
    // at /m". A virtual drive swaps capacity and bus for "Loop device". The "unknown" bus on an
    // internal drive reads "Internal", and a capacity of 1 reads "1 byte".
    for (const Case& c : cases) {
        EXPECT_EQ(DiskUsageScreen::cardIconFor(c.h, c.boot), c.icon) << c.name;
        QStringList chips;
        // Each chip is a map, and only its "text" is compared here; "color" is checked below.
        for (const QVariant& chip : DiskUsageScreen::cardChipsFor(c.h, c.boot))
            chips << chip.toMap()["text"].toString();
        EXPECT_EQ(chips, c.chips) << c.name;
        EXPECT_EQ(DiskUsageScreen::cardDetailFor(c.h, "Data", "/m"), c.detail) << c.name;
    }
    // The health chip's colour tells good from bad.
    const auto verified = DiskUsageScreen::cardChipsFor(facts(false, true, false, "Verified"), false);
    const auto failing = DiskUsageScreen::cardChipsFor(facts(false, true, false, "Failing"), false);
    // The S.M.A.R.T. chip is the last chip in both lists.
    EXPECT_NE(verified.last().toMap()["color"], failing.last().toMap()["color"]);
    // Without a volume name the detail line leaves that part out.
    EXPECT_EQ(DiskUsageScreen::cardDetailFor(facts(false, true, false, std::nullopt), "", "/m"),
              "500 GB \u00B7 USB \u00B7 /dev/sdb");
}
