// The plan of a file-by-file drive copy: order of volumes, sums that never fall short.
#include <limits>
#include <unordered_set>

#include <gtest/gtest.h>

#include "Velmora/DiskModel/CloneContentsPlan.h"

using namespace velmora;

namespace {
// Only name, bytes in use and the system and encrypted flags feed the plan.
CloneSource source(std::string name, int64_t bytes, bool system = false, bool encrypted = false) {
    CloneSource s;
    s.name = std::move(name);
    s.bytesInUse = bytes;
    s.isSystemGroup = system;
    s.isEncrypted = encrypted;
    return s;
}
} // namespace

TEST(CloneContentsPlan, ListsTheSystemFirstThenNamesInCodePointOrder) {
    const int64_t GiB = 1LL << 30;
    CloneLayout layout;
    // The system group comes first whatever its name; the rest sort by code point, so uppercase
    // "Beta" precedes lowercase "alpha".
    layout.volumes = {source("alpha", 1 * GiB), source("Root", 20 * GiB, true, true), source("Beta", 9 * GiB)};
    layout.droppedPartitions = {"SWAP", "loop3p4"};
    auto plan = CloneContentsPlan::fromLayout(layout);
    std::vector<std::string> names;
    for (auto& v : plan.volumes) names.push_back(v.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Root", "Beta", "alpha"}));
    // 1 + 20 + 9 = 30 GiB in use; the room needed adds a 2 GiB margin, giving 32.
    EXPECT_EQ(plan.bytesInUse, 30 * GiB);
    EXPECT_EQ(plan.bytesNeeded, 32 * GiB);
    EXPECT_EQ(plan.droppedPartitions, layout.droppedPartitions);
    EXPECT_TRUE(plan.includesSystemGroup());
    EXPECT_TRUE(plan.includesEncrypted());
    // Equal plans hash alike and collapse into one set element.
    EXPECT_EQ(std::unordered_set<CloneContentsPlan>({plan, plan}).size(), 1u);
}

TEST(CloneContentsPlan, HugeOrMissingFiguresNeverUnderstateTheRoomNeeded) {
    const int64_t max = std::numeric_limits<int64_t>::max();
    CloneLayout huge;
    huge.volumes = {source("A", max - 5), source("B", max / 2), source("C", 7)};
    auto plan = CloneContentsPlan::fromLayout(huge);
    // The sum saturates at the maximum instead of overflowing, and adding the margin saturates
    // too.
    EXPECT_EQ(plan.bytesInUse, max);
    EXPECT_EQ(plan.bytesNeeded, max);
    EXPECT_FALSE(plan.includesSystemGroup());

    // A drive that can't be read: nothing to copy, the smallest margin still needed.
    auto none = CloneContentsPlan::make("no-such-disk");
    EXPECT_TRUE(none.volumes.empty());
    EXPECT_EQ(none.bytesInUse, 0);
    // The same 2 GiB margin as above, with nothing in use.
    EXPECT_EQ(none.bytesNeeded, 2147483648);
    EXPECT_TRUE(none.droppedPartitions.empty());
}
