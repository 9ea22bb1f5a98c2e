#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <thread>

#include "platform/FileOps.h"
#include "platform/Json.h"
#include "tests/support/TestSupport.h"

using namespace velmora;
namespace fs = std::filesystem;

TEST(FileOps, MoveNeverOverwrites) {
    test::TempDir dir;
    test::writeFile(dir / "a", "A");
    test::writeFile(dir / "b", "B");
    auto r = fileops::moveNoReplace(dir / "a", dir / "b");
    EXPECT_EQ(r.status, fileops::MoveStatus::destinationExists);
    EXPECT_EQ(fileops::readFile(dir / "a"), "A");
    EXPECT_EQ(fileops::readFile(dir / "b"), "B");

    EXPECT_TRUE(fileops::moveNoReplace(dir / "a", dir / "c").ok());
    EXPECT_FALSE(fileops::exists(dir / "a"));
    EXPECT_EQ(fileops::readFile(dir / "c"), "A");

    EXPECT_EQ(fileops::moveNoReplace(dir / "gone", dir / "d").status, fileops::MoveStatus::sourceMissing);

    // A folder onto an existing folder is refused too, even an empty one.
    test::makeDirs(dir / "f1/x");
    test::makeDirs(dir / "f2");
    EXPECT_EQ(fileops::moveNoReplace(dir / "f1", dir / "f2").status, fileops::MoveStatus::destinationExists);
    EXPECT_TRUE(fileops::exists(dir / "f1/x"));
}

TEST(FileOps, MoveAcrossFileSystemsIsReportedNotDone) {
    test::TempDir dir;
    test::TempDir other;
    test::makeDirs(dir / "mnt");
    ASSERT_EQ(std::system(("mount -t tmpfs -o size=1m velmora-test " + (dir / "mnt")).c_str()), 0);
    test::writeFile(other / "a", "A");
    auto r = fileops::moveNoReplace(other / "a", dir / "mnt/a");
    std::system(("umount " + (dir / "mnt")).c_str());
    EXPECT_EQ(r.status, fileops::MoveStatus::crossDevice);
    EXPECT_TRUE(fileops::exists(other / "a"));
}

TEST(FileOps, AtomicWriteReplacesWholeAndLeavesNoTemporaries) {
    test::TempDir dir;
    auto p = dir / "state.json";
    ASSERT_TRUE(fileops::writeFileAtomically(p, "first"));
    ASSERT_TRUE(fileops::writeFileAtomically(p, "second"));
    EXPECT_EQ(fileops::readFile(p), "second");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    std::string error;
    EXPECT_FALSE(fileops::writeFileAtomically(dir / "missing/state.json", "x", &error));
    EXPECT_FALSE(error.empty());
}

TEST(FileOps, ConcurrentSavesOfOneFileEndWithAWholeContent) {
    test::TempDir dir;
    auto p = dir / "state.json";
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) fileops::writeFileAtomically(p, std::string(1000 + t, char('a' + t)));
        });
    for (auto& t : threads) t.join();
    auto content = fileops::readFile(p);
    ASSERT_TRUE(content);
    ASSERT_FALSE(content->empty());
    EXPECT_EQ(content->find_first_not_of(content->front()), std::string::npos);
    EXPECT_EQ(content->size(), size_t(1000 + (content->front() - 'a')));
}

TEST(FileOps, SetAsideNeverOverwritesAnEarlierOne) {
    test::TempDir dir;
    auto p = dir / "x.json";
    Date when = Date::fromUnix(1'700'000'000);
    test::writeFile(p, "one");
    auto first = fileops::setAsideUnreadable(p, when);
    test::writeFile(p, "two");
    auto second = fileops::setAsideUnreadable(p, when);
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    EXPECT_EQ(fileops::readFile(*first), "one");
    EXPECT_EQ(fileops::readFile(*second), "two");
    EXPECT_NE(first->find("x.json.unreadable-20231114-"), std::string::npos);
}

TEST(Json, StrictReadersAndExactIntegers) {
    auto j = json::parse(R"({"big":9223372036854775807,"u":18446744073709551615,"neg":-5,"f":1.5,"s":"x","n":null})");
    EXPECT_EQ(json::requireInt64(j, "big"), INT64_MAX);
    EXPECT_EQ(json::requireUInt64(j, "u"), UINT64_MAX);
    EXPECT_EQ(json::requireInt64(j, "neg"), -5);
    EXPECT_THROW(json::requireInt64(j, "f"), json::DecodeError);
    EXPECT_THROW(json::requireInt64(j, "u"), json::DecodeError);
    EXPECT_THROW(json::requireString(j, "big"), json::DecodeError);
    EXPECT_THROW(json::requireString(j, "absent"), json::DecodeError);
    EXPECT_EQ(json::optionalString(j, "n"), std::nullopt);
    EXPECT_EQ(json::optionalString(j, "absent"), std::nullopt);
    EXPECT_THROW(json::optionalString(j, "big"), json::DecodeError);
    EXPECT_EQ(json::encode(json::Json{{"v", INT64_MAX}}), R"({"v":9223372036854775807})");

    json::Json o = json::Json::object();
    json::putIfPresent(o, "a", std::optional<std::string>());
    json::putIfPresent(o, "d", std::optional<Date>(Date{12.5}));
    EXPECT_EQ(json::encode(o), R"({"d":12.5})");
    EXPECT_THROW(json::parse("{"), json::DecodeError);
}

TEST(Json, UndecodableStateFileIsSetAsideAndMissingIsEmpty) {
    test::TempDir dir;
    auto decode = [](const json::Json& j) { return json::requireInt64(j, "n"); };

    auto missing = json::loadStateFile<int64_t>(dir / "none.json", decode);
    EXPECT_EQ(missing.status, json::LoadStatus::missing);
    EXPECT_FALSE(missing.value);

    test::writeFile(dir / "good.json", R"({"n":7})");
    auto good = json::loadStateFile<int64_t>(dir / "good.json", decode);
    EXPECT_EQ(good.value, 7);

    for (const char* bad : {"{not json", R"({"n":"seven"})", "[]"}) {
        test::writeFile(dir / "bad.json", bad);
        auto r = json::loadStateFile<int64_t>(dir / "bad.json", decode);
        EXPECT_EQ(r.status, json::LoadStatus::unreadable) << bad;
        ASSERT_TRUE(r.setAsidePath) << bad;
        EXPECT_EQ(fileops::readFile(*r.setAsidePath), bad);
        EXPECT_FALSE(fileops::exists(dir / "bad.json"));
    }
}
