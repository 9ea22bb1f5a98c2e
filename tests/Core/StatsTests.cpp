/*
 * Checks system figures: disk figures for a path against statvfs, memory figures from the running
 * machine, and memory figures parsed from meminfo text.
 */
#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include "Velmora/Core/SystemStats.h"

using namespace velmora;

TEST(DiskStats, ReadsTheVolumeOfAPath) {
    auto s = DiskStats::read("/");
    ASSERT_TRUE(s);
    struct statvfs v {};
    statvfs("/", &v);
    EXPECT_EQ(s->total, int64_t(v.f_blocks) * int64_t(v.f_frsize));
    EXPECT_GT(s->available, 0);
    EXPECT_LE(s->available, s->total);
    // The important-use figure equals the plain available figure here.
    EXPECT_EQ(s->availableImportant, s->available);
    EXPECT_FALSE(DiskStats::read("/nonexistent/path"));
}

TEST(MemoryStats, RealFiguresOnThisMachine) {
    auto m = MemoryStats::current();
    ASSERT_TRUE(m);
    EXPECT_GT(m->total, 100u << 20);
    EXPECT_GT(m->appMemory, 0u);
    EXPECT_LT(m->appMemory + m->wired, m->total);
}

TEST(MemoryStats, FiguresAreBytesFromMeminfo) {
    const char* text =
        "MemTotal:       16000 kB\nMemFree: 1000 kB\nAnonPages: 4000 kB\nActive(file): 1500 kB\n"
        "Inactive(file): 500 kB\nUnevictable: 10 kB\nSUnreclaim: 20 kB\nKernelStack: 30 kB\nPageTables: 40 kB\n"
        "Zswap: 64 kB\n";
    // Each figure is kB times 1024. cachedFiles is Active(file) + Inactive(file) = 2000 kB, and
    // wired is Unevictable + SUnreclaim + KernelStack + PageTables = 100 kB. Compressed comes from
    // Zswap, and text without MemTotal gives nullopt.
    auto m = MemoryStats::fromMeminfo(text);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->total, 16000u * 1024);
    EXPECT_EQ(m->appMemory, 4000u * 1024);
    EXPECT_EQ(m->cachedFiles, 2000u * 1024);
    EXPECT_EQ(m->wired, 100u * 1024);
    EXPECT_EQ(m->compressed, 64u * 1024);
    EXPECT_FALSE(MemoryStats::fromMeminfo("MemFree: 1 kB\n"));
}
