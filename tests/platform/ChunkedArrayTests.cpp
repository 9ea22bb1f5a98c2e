#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ChunkedArray.h"
#include "platform/LargeMemory.h"

using namespace velmora;

TEST(ChunkedArray, ItemsStayInPlaceAndInOrderAcrossChunks) {
    for (size_t count : {0u, 1u, 7u, 8u, 9u, 17u, 64u}) {
        ChunkedArray<std::string, 8> a;
        std::vector<const std::string*> where;
        for (size_t i = 0; i < count; ++i) {
            a.push_back("item " + std::to_string(i));
            where.push_back(&a.back());
        }
        ASSERT_EQ(a.size(), count);
        size_t i = 0;
        for (const auto& item : a) {
            EXPECT_EQ(item, "item " + std::to_string(i)) << count;
            EXPECT_EQ(&item, where[i]) << "moved at " << i << " of " << count;
            ++i;
        }
        EXPECT_EQ(i, count);
        EXPECT_THROW((void)a.at(count), std::out_of_range);
    }
}

TEST(NameArena, NamesComeBackWholeAcrossBlocks) {
    NameArena arena;
    std::vector<std::pair<uint32_t, std::string>> stored;
    // Lengths that make names end at and straddle block ends, the empty name and the longest.
    std::vector<size_t> lengths = {0, 1, 255, 256, 65535};
    for (size_t k = 0; k < 40000; ++k) lengths.push_back(17 + k % 97);
    for (size_t k = 0; k < lengths.size(); ++k) {
        std::string name(lengths[k], char('a' + k % 26));
        auto at = arena.add(name);
        ASSERT_TRUE(at.has_value());
        stored.emplace_back(*at, std::move(name));
    }
    ASSERT_GT(arena.capacity(), NameArena::kBlock); // the test crossed into later blocks
    for (const auto& [at, name] : stored) {
        ASSERT_EQ(arena.view(at), name);
        ASSERT_EQ(std::strlen(arena.c_str(at)), name.size());
    }
    EXPECT_FALSE(arena.add(std::string(NameArena::kMaxName + 1, 'x')).has_value());
    EXPECT_FALSE(arena.add(std::string_view("a\0b", 3)).has_value());
}

// Room made ahead is where the next items go, and only when the last chunk is full.
TEST(ChunkedArray, StockedChunkTakesTheNextItems) {
    ChunkedArray<uint64_t, 4> a;
    EXPECT_EQ(a.room(), 0u);
    a.push_back(0);
    auto stock = ChunkedArray<uint64_t, 4>::makeChunk();
    const uint64_t* place = stock.data();
    a.stock(std::move(stock));
    EXPECT_TRUE(a.stocked());
    EXPECT_EQ(a.room(), 3u);
    for (uint64_t i = 1; i < 6; ++i) a.push_back(i);
    EXPECT_FALSE(a.stocked());
    EXPECT_EQ(&a[4], place);
    for (uint64_t i = 0; i < 6; ++i) EXPECT_EQ(a[i], i);
    EXPECT_EQ(a.room(), 2u);
}

TEST(NameArena, BlockLimitAndStockedBlock) {
    NameArena arena(1);
    const std::string name(1000, 'n');
    size_t added = 0;
    while (arena.add(name)) ++added;
    EXPECT_EQ(added, NameArena::kBlock / (name.size() + 1)); // one block and no more
    auto block = NameArena::makeBlock();
    const char* place = block.data();
    arena.stock(std::move(block));
    arena.setBlockLimit(2);
    const std::string next(name.size(), 'm'); // does not fit in the first block's end
    auto at = arena.add(next);
    ASSERT_TRUE(at.has_value());
    EXPECT_EQ(arena.c_str(*at), place);
    EXPECT_EQ(arena.view(*at), next);
    EXPECT_EQ(arena.view(0), name);
}

// Blocks on either side of the size from which they are mapped: whole, writable, and mapped ones
// aligned to a huge page.
TEST(LargeMemory, BlocksAroundTheMappedSizeAreWholeAndAligned) {
    const size_t sizes[] = {1, 4096, kLargeBlock - 1, kLargeBlock, kHugePage, kHugePage + 1, 3 * kHugePage + 5};
    for (size_t size : sizes) {
        auto* block = static_cast<unsigned char*>(allocateLarge(size));
        ASSERT_NE(block, nullptr) << size;
        if (size >= kLargeBlock) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % kHugePage, 0u) << size;
        }
        std::memset(block, 0xA5, size);
        EXPECT_EQ(block[0], 0xA5) << size;
        EXPECT_EQ(block[size - 1], 0xA5) << size;
        releaseLarge(block, size);
    }
    // A vector that grows across the size keeps its items.
    LargeVector<uint64_t> v;
    for (uint64_t i = 0; i < 3 * kHugePage / sizeof(uint64_t); ++i) v.push_back(i);
    EXPECT_EQ(v[12345], 12345u);
    EXPECT_EQ(v.back(), v.size() - 1);
}
