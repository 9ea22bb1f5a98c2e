#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include "DupFixtures.h"
#include "Velmora/Duplicates/HashCache.h"
#include "platform/Json.h"
#include "platform/FileOps.h"
#include "tests/support/TestSupport.h"

using namespace velmora;
using namespace velmora::test;
namespace fs = std::filesystem;

TEST(DuplicatesHashCache, SurvivesASaveAndALoadExactly) {
    TempDir t;
    ScopedHome home(t / "home");
    const HashCache::Key big{(1ull << 63) + 12345, -1'500'000'000'123, 1ll << 40};
    const ContentHash bigHash{0xFFFFFFFFFFFFFFFFull, (1ull << 53) + 1};
    const HashCache::Key small{7, 0, 4096};
    {
        HashCache cache("AbC-1");
        cache.store(bigHash, big);
        cache.store(ContentHash{1, 2}, small);
        cache.store(ContentHash{3, 4}, small); // replaces
        cache.save();
    }
    HashCache again("AbC-1");
    EXPECT_EQ(again.lookup(big), bigHash);
    EXPECT_EQ(again.lookup(small), (ContentHash{3, 4}));
    EXPECT_FALSE(again.isDirty());
    // A changed time or size is a miss.
    EXPECT_FALSE(again.lookup({small.fileID, 1, small.size}));
    EXPECT_FALSE(again.lookup({small.fileID, small.mtimeNsec, 4097}));

    // Another volume, even differing only in letter case, reads nothing and is then overwritten.
    fs::copy_file(again.filePath(), fs::path(again.filePath()).parent_path() / "hashes-abc-1.json");
    HashCache other("abc-1");
    EXPECT_EQ(other.count(), 0u);
}

TEST(DuplicatesHashCache, FileFormAndItsFailures) {
    TempDir t;
    ScopedHome home(t / "home");
    std::string path = duplicatesCacheDirectory() + "/hashes-V.json";
    struct Case {
        const char* name;
        std::string text;
        size_t count;
    } cases[] = {
        {"later entry wins",
         R"({"entries":[{"fileID":1,"mtimeNsec":2,"size":3,"low":4,"high":5},{"high":9,"low":8,"size":3,"mtimeNsec":2,"fileID":1}], "volumeUUID":"V"})",
         1},
        {"malformed", R"({"volumeUUID":"V","entries":[)", 0},
        {"missing key", R"({"volumeUUID":"V","entries":[{"fileID":1,"mtimeNsec":2,"size":3,"low":4}]})", 0},
        {"negative unsigned", R"({"volumeUUID":"V","entries":[{"fileID":-1,"mtimeNsec":2,"size":3,"low":4,"high":5}]})",
         0},
        {"size beyond Int64",
         R"({"volumeUUID":"V","entries":[{"fileID":1,"mtimeNsec":2,"size":9223372036854775808,"low":4,"high":5}]})", 0},
        {"unknown keys, nesting and white space",
         "{ \"extra\": {\"entries\": [1, {\"a\": []}], \"volumeUUID\": \"W\"},\n  \"volumeUUID\" : \"V\",\n"
         "  \"entries\" : [ {\"note\": [{\"fileID\": 9}], \"fileID\": 1, \"mtimeNsec\": -2, \"size\": 3, \"low\": 4,"
         " \"high\": 18446744073709551615},\n "
         "{\"fileID\":2,\"mtimeNsec\":2,\"size\":3,\"low\":4,\"high\":5,\"x\":null} ] }",
         2},
        {"repeated keys: the last wins",
         R"({"volumeUUID":"X","entries":[5],"entries":[{"fileID":1,"fileID":2,"mtimeNsec":2,"size":3,"low":4,"high":5}],"volumeUUID":"V"})",
         1},
        {"no entries", R"({"volumeUUID":"V","entries":[]})", 0},
        {"text where a number belongs",
         R"({"volumeUUID":"V","entries":[{"fileID":"1","mtimeNsec":2,"size":3,"low":4,"high":5}]})", 0},
        {"fraction", R"({"volumeUUID":"V","entries":[{"fileID":1,"mtimeNsec":2,"size":3.0,"low":4,"high":5}]})", 0},
        {"null value", R"({"volumeUUID":"V","entries":[{"fileID":1,"mtimeNsec":null,"size":3,"low":4,"high":5}]})", 0},
        {"an entry that is no object",
         R"({"volumeUUID":"V","entries":[{"fileID":1,"mtimeNsec":2,"size":3,"low":4,"high":5},7]})", 0},
        {"entries not a list", R"({"volumeUUID":"V","entries":{"fileID":1,"mtimeNsec":2,"size":3,"low":4,"high":5}})",
         0},
        {"no volume", R"({"entries":[{"fileID":1,"mtimeNsec":2,"size":3,"low":4,"high":5}]})", 0},
        {"volume not text", R"({"volumeUUID":["V"],"entries":[{"fileID":1,"mtimeNsec":2,"size":3,"low":4,"high":5}]})",
         0},
        {"a list, not an object", R"([{"volumeUUID":"V","entries":[]}])", 0},
        {"trailing text", R"({"volumeUUID":"V","entries":[{"fileID":1,"mtimeNsec":2,"size":3,"low":4,"high":5}]} x)",
         0},
        {"as written, one key twice: the later row wins, a sample row never over an entry",
         R"({"volumeUUID":"V","generation":3,"entries":[)"
         R"({"fileID":7,"mtimeNsec":2,"size":3,"low":4,"high":5,"ctimeNsec":6,"btimeNsec":0,"seen":3},)"
         R"({"fileID":7,"mtimeNsec":2,"size":3,"low":10,"high":11,"ctimeNsec":6,"btimeNsec":0,"seen":3}],"samples":[)"
         R"({"fileID":7,"mtimeNsec":2,"size":3,"ctimeNsec":6,"btimeNsec":0,"endsLow":1,"endsHigh":1,"seen":3}]})",
         1},
    };
    for (const auto& c : cases) {
        writeFile(path, c.text);
        HashCache cache("V");
        EXPECT_EQ(cache.count(), c.count) << c.name;
        cache.save(); // nothing stored: the file stays as it was
        EXPECT_EQ(fileops::readFile(path), c.text) << c.name;
    }
    writeFile(path, cases[0].text);
    EXPECT_EQ(HashCache("V").lookup({1, 2, 3}), (ContentHash{8, 9}));
    writeFile(path, cases[5].text);
    EXPECT_EQ(HashCache("V").lookup({1, -2, 3}), (ContentHash{4, UINT64_MAX}));
    writeFile(path, cases[6].text);
    EXPECT_EQ(HashCache("V").lookup({2, 2, 3}), (ContentHash{4, 5}));
    writeFile(path, std::end(cases)[-1].text);
    auto twice = HashCache("V").digests({7, 2, 3, 6, 0});
    EXPECT_EQ(twice.content, (ContentHash{10, 11}));
    EXPECT_FALSE(twice.sample);
}

TEST(DuplicatesHashCache, SaveWritesAtMostTheLimitButRemembersAll) {
    TempDir t;
    ScopedHome home(t / "home");
    HashCache cache("CAP");
    cache.maxSavedEntries = 3;
    for (uint64_t i = 0; i < 4; ++i) cache.store(ContentHash{i, i}, {i, 0, 1});
    cache.save();
    EXPECT_FALSE(cache.isDirty());
    for (uint64_t i = 0; i < 4; ++i) EXPECT_TRUE(cache.lookup({i, 0, 1}));
    EXPECT_EQ(HashCache("CAP").count(), 3u);
    EXPECT_EQ(HashCache::kMaxSavedEntries, 400000u);
}

TEST(DuplicatesHashCache, VolumeIdentity) {
    TempDir t;
    ScopedTmpfs a(t / "a"), b(t / "b");
    auto ua = volumeUUID(a.path()), ub = volumeUUID(b.path());
    ASSERT_TRUE(ua && ub);
    EXPECT_EQ(ua->size(), 36u);
    EXPECT_NE(*ua, *ub);
    writeFile(a.path() + "/f", "x");
    EXPECT_EQ(volumeUUID(a.path() + "/f"), ua);
    EXPECT_FALSE(volumeUUID(t / "missing"));
    EXPECT_FALSE(volumeUUID("/proc"));
}

TEST(DuplicatesHashCache, UnwritableCachesFolderGivesAWorkingEmptyCache) {
    TempDir t;
    ScopedHome home(t / "home");
    writeFile(t / "home/.cache", "a file where the folder should be");
    HashCache cache("W");
    cache.store(ContentHash{1, 1}, {1, 1, 1});
    EXPECT_TRUE(cache.lookup({1, 1, 1}));
    cache.save();
    EXPECT_FALSE(fs::exists(cache.filePath()));
}

// The reader stops at the nesting limit of every JSON reader, and a FIFO at the cache's path is
// neither waited for nor kept.
TEST(DuplicatesHashCache, DeepNestingAndFifosReadAsAnEmptyCache) {
    TempDir t;
    ScopedHome home(t / "home");
    const std::string path = duplicatesCacheDirectory() + "/hashes-V.json";
    const std::string entry = R"({"fileID":1,"mtimeNsec":2,"size":3,"low":4,"high":5})";
    const std::string deep = std::string(100, '[') + std::string(100, ']');
    writeFile(path, R"({"volumeUUID":"V","extra":)" + deep + R"(,"entries":[)" + entry + "]}");
    EXPECT_EQ(HashCache("V").count(), 0u);
    writeFile(path, R"({"volumeUUID":"V","extra":[[[[]]]],"entries":[)" + entry + "]}");
    EXPECT_EQ(HashCache("V").count(), 1u);

    fs::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    HashCache cache("V");
    EXPECT_EQ(cache.count(), 0u);
    cache.store(ContentHash{1, 2}, {1, 2, 3});
    cache.save();
    EXPECT_TRUE(fs::is_regular_file(path));
    EXPECT_EQ(HashCache("V").count(), 1u);
}

// Sample digests live beside the content digests: the "entries" rows stay as the readers of the
// plain form know them, and a file in any layout of white space and key order reads the same.
TEST(DuplicatesHashCache, SampleDigestsAndAnyLayoutOfTheFile) {
    TempDir t;
    ScopedHome home(t / "home");
    const HashCache::Key both{1, -5, 4096, 7, 8}, sampleOnly{(1ull << 63) + 3, 9, 1ll << 40, 10, 0};
    std::string path;
    {
        HashCache cache("S");
        cache.store(ContentHash{1, 2}, both);
        cache.storeSample(ContentHash{3, UINT64_MAX}, both);
        cache.storeSample(ContentHash{5, 6}, sampleOnly);
        cache.save();
        path = cache.filePath();
    }
    auto check = [&](const char* layout) {
        SCOPED_TRACE(layout);
        HashCache cache("S");
        EXPECT_EQ(cache.count(), 1u);
        EXPECT_EQ(cache.sampleCount(), 1u);
        auto d = cache.digests(both);
        EXPECT_EQ(d.content, (ContentHash{1, 2}));
        EXPECT_EQ(d.sample, (ContentHash{3, UINT64_MAX}));
        d = cache.digests(sampleOnly);
        EXPECT_FALSE(d.content);
        EXPECT_EQ(d.sample, (ContentHash{5, 6}));
        // A sample already known is no change.
        cache.storeSample(ContentHash{5, 6}, sampleOnly);
        EXPECT_FALSE(cache.isDirty());
    };
    check("as written");
    auto doc = json::parse(*fileops::readFile(path));
    ASSERT_EQ(doc["entries"].size(), 1u);
    EXPECT_EQ(doc["entries"][0]["low"], 1u);
    EXPECT_EQ(doc["samples"].size(), 1u);
    writeFile(path, doc.dump(2));
    check("indented, keys sorted");
    // Spoilt sample rows leave the samples out, not the content digests.
    doc["samples"][0].erase("endsHigh");
    writeFile(path, doc.dump());
    HashCache spoilt("S");
    EXPECT_EQ(spoilt.count(), 1u);
    EXPECT_EQ(spoilt.sampleCount(), 0u);
    // Digests of the ends under the earlier field names were taken another way: they are never
    // used, so that no file is keyed by two kinds of digest at once. Content digests stay.
    doc = json::parse(*fileops::readFile(path));
    for (auto* rows : {&doc["entries"], &doc["samples"]})
        for (auto& row : *rows)
            if (row.contains("endsLow")) {
                row["sampleLow"] = row["endsLow"];
                row["sampleHigh"] = row["endsHigh"];
                row.erase("endsLow");
                row.erase("endsHigh");
            }
    writeFile(path, doc.dump());
    HashCache earlier("S");
    EXPECT_EQ(earlier.count(), 1u);
    EXPECT_EQ(earlier.sampleCount(), 0u);
    EXPECT_EQ(earlier.digests(both).content, (ContentHash{1, 2}));
    EXPECT_FALSE(earlier.digests(both).sample);
    EXPECT_FALSE(earlier.digests(sampleOnly).sample);
}

// When the file cannot hold everything, the entries confirmed longest ago are the ones left out.
TEST(DuplicatesHashCache, AFullFileDropsTheLeastRecentlyConfirmed) {
    TempDir t;
    ScopedHome home(t / "home");
    {
        HashCache cache("LRU");
        for (uint64_t i = 0; i < 6; ++i) cache.store(ContentHash{i, i}, {i, 0, 1});
        for (uint64_t i = 0; i < 6; ++i) cache.storeSample(ContentHash{i, i}, {100 + i, 0, 1});
        cache.save();
    }
    {
        HashCache cache("LRU");
        cache.maxSavedEntries = 4;
        cache.maxSavedSamples = 2;
        // Confirmed in this run: 1, 4 and the sample of 103; 6 and 106 are new.
        EXPECT_TRUE(cache.lookup({1, 0, 1}));
        EXPECT_TRUE(cache.lookup({4, 0, 1}));
        EXPECT_TRUE(cache.digests({103, 0, 1}).sample);
        cache.store(ContentHash{6, 6}, {6, 0, 1});
        cache.storeSample(ContentHash{6, 6}, {106, 0, 1});
        cache.save();
        EXPECT_EQ(cache.count(), 7u); // memory keeps all
    }
    HashCache again("LRU");
    EXPECT_EQ(again.count(), 4u);
    EXPECT_EQ(again.sampleCount(), 2u);
    for (uint64_t i : {1, 4, 6}) EXPECT_TRUE(again.lookup({i, 0, 1})) << i;
    for (uint64_t i : {103, 106}) EXPECT_TRUE(again.digests({i, 0, 1}).sample) << i;
}

// Digests the engine notes by record number are written with the keys the save asks for: a file
// noted with both digests gets one row with both, notes of rows the cache had go into those rows,
// and a run that found only what the cache knew leaves the file as it was.
TEST(DuplicatesHashCache, DigestsNotedByNumberAreSavedWithTheirKeys) {
    TempDir t;
    ScopedHome home(t / "home");
    // Enough files for several windows of the save's read-back.
    const uint32_t n = 150000;
    auto keyOf = [](uint32_t i) { return HashCache::Key{i + 1, int64_t(i) * 3, 4096 + i % 7, int64_t(i) + 5, 0}; };
    auto sampleOf = [](uint32_t i) { return ContentHash{i, ~uint64_t(i)}; };
    auto contentOf = [](uint32_t i) { return ContentHash{uint64_t(i) << 20, i + 9}; };
    // Notes come in batches, in no order of number.
    auto note = [&](HashCache& cache, const std::function<ContentHash(uint32_t)>& sample) {
        std::vector<HashCache::Found> samples, contents;
        for (uint32_t k = 0; k < n; ++k) {
            uint32_t i = (k * 7919u) % n;
            samples.emplace_back(i, sample(i));
            if (i % 3 == 0) contents.emplace_back(i, contentOf(i));
            if (samples.size() == 1000 || k + 1 == n) {
                cache.noteSamples(samples);
                cache.noteContents(contents);
                samples.clear();
                contents.clear();
            }
        }
    };
    std::string path;
    {
        HashCache cache("N");
        cache.store(ContentHash{1, 1}, keyOf(6)); // known: the notes replace its digests
        cache.reserveFound(n, n / 3);
        note(cache, sampleOf);
        cache.save(keyOf);
        path = cache.filePath();
        // What was noted is found again, read back from the file.
        EXPECT_EQ(cache.digests(keyOf(9)).content, contentOf(9));
    }
    // The notes went nowhere but into the cache file.
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(path).parent_path()), fs::directory_iterator()), 1);
    for (const auto& e : fs::directory_iterator(std::getenv("TMPDIR"))) EXPECT_EQ(e.path(), t.path()) << e.path();
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    {
        HashCache cache("N");
        EXPECT_EQ(cache.count(), size_t(n / 3));
        EXPECT_EQ(cache.sampleCount(), size_t(n - n / 3));
        for (uint32_t i : {0u, 1u, 6u, 65535u, 65536u, 99999u, n - 1}) {
            SCOPED_TRACE(i);
            auto d = cache.digests(keyOf(i));
            EXPECT_EQ(d.sample, sampleOf(i));
            EXPECT_EQ(d.content, i % 3 == 0 ? std::optional(contentOf(i)) : std::nullopt);
        }
        EXPECT_FALSE(cache.digests(keyOf(n)).sample);
        // The same digests found again change nothing.
        note(cache, sampleOf);
        cache.save(keyOf);
    }
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    {
        // A changed sample is a change; a full file keeps the newest rows.
        HashCache cache("N");
        cache.maxSavedSamples = 10;
        note(cache, [&](uint32_t i) { return i == 4 ? ContentHash{4, 4} : sampleOf(i); });
        cache.save(keyOf);
    }
    HashCache again("N");
    EXPECT_EQ(again.digests(keyOf(4)).sample, (ContentHash{4, 4}));
    EXPECT_EQ(again.count(), size_t(n / 3));
    EXPECT_EQ(again.sampleCount(), 10u);
}

// A large file is read in stretches side by side: every row comes back where the stretches meet,
// and a file that departs from the written form anywhere is read by the general reader instead.
TEST(DuplicatesHashCache, LargeFilesReadTheSameInStretches) {
    TempDir t;
    ScopedHome home(t / "home");
    const uint64_t n = 120000; // some 25 MB: several stretches
    auto key = [](uint64_t i) {
        return HashCache::Key{i + 1, int64_t(i) * 1'000'003, int64_t(4096 + i), int64_t(i), 0};
    };
    std::string path;
    {
        HashCache cache("L");
        for (uint64_t i = 0; i < n; ++i) {
            cache.storeSample(ContentHash{i, i + 1}, key(i));
            if (i % 2 == 0) cache.store(ContentHash{i << 32, ~i}, key(i));
        }
        cache.save();
        path = cache.filePath();
    }
    const std::string written = *fileops::readFile(path);
    auto firstEntry = written.find("{\"fileID\":");
    auto middle = written.find(",{\"fileID\":", written.size() / 2);
    auto lastEntry = written.rfind("{\"fileID\":", written.find("],\"samples\":["));
    ASSERT_TRUE(firstEntry != std::string::npos && middle != std::string::npos && lastEntry != std::string::npos);
    struct Case {
        const char* name;
        std::string text;
        size_t count; // rows with a content digest
    } cases[] = {
        {"as written", written, n / 2},
        {"white space in the middle", written.substr(0, middle + 1) + " " + written.substr(middle + 1), n / 2},
        {"the last entry repeats the first's key",
         written.substr(0, lastEntry) + written.substr(firstEntry, written.find('}', firstEntry) + 1 - firstEntry) +
             written.substr(written.find('}', lastEntry) + 1),
         n / 2 - 1},
        {"a row in the middle without its digest",
         [&] {
             std::string s = written;
             auto high = s.find(",\"high\":", middle);
             return s.erase(high, s.find(',', high + 1) - high);
         }(),
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(path, c.text);
        HashCache cache("L");
        EXPECT_EQ(cache.count(), c.count);
        if (c.count == 0) continue;
        for (uint64_t i : {uint64_t(0), uint64_t(1), n / 2, n / 2 + 1, n - 2, n - 1}) {
            SCOPED_TRACE(i);
            auto d = cache.digests(key(i));
            if (c.count != n / 2 && i == n - 2) { // the row that was replaced
                EXPECT_FALSE(d.sample);
                continue;
            }
            EXPECT_EQ(d.sample, (ContentHash{i, i + 1}));
            EXPECT_EQ(d.content, i % 2 == 0 ? std::optional(ContentHash{i << 32, ~i}) : std::nullopt);
        }
    }
}
