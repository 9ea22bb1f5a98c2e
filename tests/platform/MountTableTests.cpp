/*
 * Tests how the mount table is parsed and read. parseMountTable splits each line around the "-"
 * separator, so any number of optional fields can sit before it. unescapeMountField decodes
 * three-digit octal escapes. readMountTable is checked against this machine's live table.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/MountTable.h"

using namespace velmora;

TEST(MountTable, ParsesFieldsAroundTheOptionalOnes) {
    // The optional fields (shared:1, and master:7 shared:9) vary in count before "-". The garbage
    // line and the empty line give no entry.
    const char* text = "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
                       "40 22 0:35 / /run/media/ann/My\\040Disk rw,nosuid master:7 shared:9 - vfat /dev/sdb1 "
                       "rw,fmask=0022,codepage=437\n"
                       "41 22 8:2 /srv/data /mnt/bind\\134x ro,relatime - ext4 /dev/sda2 rw\n"
                       "garbage line\n"
                       "\n";
    auto t = parseMountTable(text);
    // Three entries: the garbage line and the empty line are dropped.
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0].mountPoint, "/");
    EXPECT_EQ(t[0].fsType, "ext4");
    EXPECT_EQ(t[0].source, "/dev/sda2");
    EXPECT_EQ(t[0].major, 8u);
    EXPECT_EQ(t[0].minor, 2u);
    EXPECT_FALSE(t[0].readOnly());
    EXPECT_EQ(t[1].mountPoint, "/run/media/ann/My Disk");
    EXPECT_EQ(t[1].fsType, "vfat");
    EXPECT_EQ(t[1].superOptions, "rw,fmask=0022,codepage=437");
    EXPECT_EQ(t[2].root, "/srv/data");
    // "\134" decodes to a single backslash, so the mount point keeps one.
    EXPECT_EQ(t[2].mountPoint, "/mnt/bind\\x");
    EXPECT_TRUE(t[2].readOnly());
    // "\011" becomes a tab. "\12" has only two digits, so it is left as it stands.
    EXPECT_EQ(unescapeMountField("a\\011b\\12"), "a\tb\\12");
}

TEST(MountTable, ReadsThisMachinesTable) {
    auto t = readMountTable();
    ASSERT_FALSE(t.empty());
    EXPECT_TRUE(std::any_of(t.begin(), t.end(), [](auto& e) { return e.mountPoint == "/"; }));
    EXPECT_TRUE(std::any_of(t.begin(), t.end(), [](auto& e) { return e.fsType == "proc"; }));
}
