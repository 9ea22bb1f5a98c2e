/*
 * Checks the file helpers and the JSON layer against real temporary folders. moveNoReplace refuses
 * to overwrite and reports cross-device moves, writeFileAtomically replaces a file whole and
 * removes temporaries left by killed saves, and setAsideUnreadable renames a bad file to a fresh
 * name. loadStateFile joins these by setting aside any file it cannot read or decode. The JSON
 * tests pin strict typed readers, exact 64-bit integers, a nesting limit kept by both the DOM and
 * SAX parsers, and a bounded date range. Some tests fork children, send signals or mount a tmpfs,
 * so they need those rights.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/FileOps.h"
#include "platform/Json.h"
#include "tests/support/TestSupport.h"

using namespace velmora;
namespace fs = std::filesystem;

TEST(FileOps, MoveNeverOverwrites) {
    test::TempDir dir;
    test::writeFile(dir / "a", "A");
    test::writeFile(dir / "b", "B");
    // With b present the move fails with destinationExists, and both files keep their content.
    auto r = fileops::moveNoReplace(dir / "a", dir / "b");
    EXPECT_EQ(r.status, fileops::MoveStatus::destinationExists);
    EXPECT_EQ(fileops::readFile(dir / "a"), "A");
    EXPECT_EQ(fileops::readFile(dir / "b"), "B");

    EXPECT_TRUE(fileops::moveNoReplace(dir / "a", dir / "c").ok());
    EXPECT_FALSE(fileops::exists(dir / "a"));
    EXPECT_EQ(fileops::readFile(dir / "c"), "A");

    // A source that does not exist gives sourceMissing rather than a generic failure.
    EXPECT_EQ(fileops::moveNoReplace(dir / "gone", dir / "d").status, fileops::MoveStatus::sourceMissing);

    // A folder onto an existing folder is refused too, even an empty one.
    test::makeDirs(dir / "f1/x");
    test::makeDirs(dir / "f2");
    // Refused although f2 is empty, which a plain rename would replace.
    EXPECT_EQ(fileops::moveNoReplace(dir / "f1", dir / "f2").status, fileops::MoveStatus::destinationExists);
    EXPECT_TRUE(fileops::exists(dir / "f1/x"));
}

TEST(FileOps, MoveAcrossFileSystemsIsReportedNotDone) {
    test::TempDir dir;
    test::TempDir other;
    test::makeDirs(dir / "mnt");
    // The tmpfs is a separate file system from the other temporary folder, so a move into it
    // cannot be a rename.
    ASSERT_EQ(std::system(("mount -t tmpfs -o size=1m velmora-test " + (dir / "mnt")).c_str()), 0);
    test::writeFile(other / "a", "A");
    auto r = fileops::moveNoReplace(other / "a", dir / "mnt/a");
    // Unmounting before the checks means a failed expectation leaves no mount behind.
    std::system(("umount " + (dir / "mnt")).c_str());
    EXPECT_EQ(r.status, fileops::MoveStatus::crossDevice);
    // The source is left in place, so nothing was copied in place of the rename.
    EXPECT_TRUE(fileops::exists(other / "a"));
}

TEST(FileOps, AtomicWriteReplacesWholeAndLeavesNoTemporaries) {
    test::TempDir dir;
    auto p = dir / "state.json";
    ASSERT_TRUE(fileops::writeFileAtomically(p, "first"));
    ASSERT_TRUE(fileops::writeFileAtomically(p, "second"));
    EXPECT_EQ(fileops::readFile(p), "second");
    // Only state.json remains, so neither save left a temporary in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    std::string error;
    // A missing parent folder fails the save and fills the error text.
    EXPECT_FALSE(fileops::writeFileAtomically(dir / "missing/state.json", "x", &error));
    EXPECT_FALSE(error.empty());
}

TEST(FileOps, ConcurrentSavesOfOneFileEndWithAWholeContent) {
    test::TempDir dir;
    auto p = dir / "state.json";
    std::vector<std::thread> threads;
    // Each of eight threads saves 50 times a content whose letter and length both come from its
    // thread number, so a mix of two saves would break that pairing.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) fileops::writeFileAtomically(p, std::string(1000 + t, char('a' + t)));
        });
    for (auto& t : threads) t.join();
    auto content = fileops::readFile(p);
    ASSERT_TRUE(content);
    ASSERT_FALSE(content->empty());
    EXPECT_EQ(content->find_first_not_of(content->front()), std::string::npos);
    // For letter 'c', t is 2 and the length must be 1002.
    EXPECT_EQ(content->size(), size_t(1000 + (content->front() - 'a')));
}

TEST(FileOps, SetAsideNeverOverwritesAnEarlierOne) {
    test::TempDir dir;
    auto p = dir / "x.json";
    Date when = Date::fromUnix(1'700'000'000);
    test::writeFile(p, "one");
    auto first = fileops::setAsideUnreadable(p, when);
    test::writeFile(p, "two");
    // Both set-asides use the same time, so the second name must differ from the first by more
    // than its time stamp.
    auto second = fileops::setAsideUnreadable(p, when);
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    EXPECT_EQ(fileops::readFile(*first), "one");
    EXPECT_EQ(fileops::readFile(*second), "two");
    EXPECT_NE(first->find("x.json.unreadable-20231114-"), std::string::npos);
}

TEST(Json, StrictReadersAndExactIntegers) {
    // big and u hold the largest int64 and uint64, both beyond what a double keeps exactly.
    auto j = json::parse(R"({"big":9223372036854775807,"u":18446744073709551615,"neg":-5,"f":1.5,"s":"x","n":null})");
    EXPECT_EQ(json::requireInt64(j, "big"), INT64_MAX);
    EXPECT_EQ(json::requireUInt64(j, "u"), UINT64_MAX);
    EXPECT_EQ(json::requireInt64(j, "neg"), -5);
    EXPECT_THROW(json::requireInt64(j, "f"), json::DecodeError);
    // u does not fit in int64, so requireInt64 throws rather than wrapping.
    EXPECT_THROW(json::requireInt64(j, "u"), json::DecodeError);
    EXPECT_THROW(json::requireString(j, "big"), json::DecodeError);
    EXPECT_THROW(json::requireString(j, "absent"), json::DecodeError);
    // null and an absent key both give nullopt for an optional string, while a wrong type still
    // throws.
    EXPECT_EQ(json::optionalString(j, "n"), std::nullopt);
    EXPECT_EQ(json::optionalString(j, "absent"), std::nullopt);
    EXPECT_THROW(json::optionalString(j, "big"), json::DecodeError);
    EXPECT_EQ(json::encode(json::Json{{"v", INT64_MAX}}), R"({"v":9223372036854775807})");

    json::Json o = json::Json::object();
    // putIfPresent writes only engaged optionals, and a Date is written as its number.
    json::putIfPresent(o, "a", std::optional<std::string>());
    json::putIfPresent(o, "d", std::optional<Date>(Date{12.5}));
    EXPECT_EQ(json::encode(o), R"({"d":12.5})");
    EXPECT_THROW(json::parse("{"), json::DecodeError);
}

TEST(Json, UndecodableStateFileIsSetAsideAndMissingIsEmpty) {
    test::TempDir dir;
    auto decode = [](const json::Json& j) { return json::requireInt64(j, "n"); };

    // A missing file is its own status, with no value and no set-aside.
    auto missing = json::loadStateFile<int64_t>(dir / "none.json", decode);
    EXPECT_EQ(missing.status, json::LoadStatus::missing);
    EXPECT_FALSE(missing.value);

    test::writeFile(dir / "good.json", R"({"n":7})");
    auto good = json::loadStateFile<int64_t>(dir / "good.json", decode);
    EXPECT_EQ(good.value, 7);

    // Bad JSON, a field of the wrong type and a non-object all count as unreadable: the file is
    // moved aside with its bytes unchanged and its own name is left free.
    for (const char* bad : {"{not json", R"({"n":"seven"})", "[]"}) {
        test::writeFile(dir / "bad.json", bad);
        auto r = json::loadStateFile<int64_t>(dir / "bad.json", decode);
        EXPECT_EQ(r.status, json::LoadStatus::unreadable) << bad;
        ASSERT_TRUE(r.setAsidePath) << bad;
        EXPECT_EQ(fileops::readFile(*r.setAsidePath), bad);
        EXPECT_FALSE(fileops::exists(dir / "bad.json"));
    }
}

namespace {
// depth opening characters, then as many closing ones unless closed is false.
std::string nested(int depth, char open = '[', char close = ']', bool closed = true) {
    return std::string(size_t(depth), open) + (closed ? std::string(size_t(depth), close) : "");
}
// Counts what a SAX reader is shown.
struct CountingSax final : nlohmann::json_sax<json::Json> {
    int containers = 0;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool key(string_t&) override { return true; }
    bool start_object(std::size_t) override { return ++containers, true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return ++containers, true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};
} // namespace

// objects64 nests 64 objects around a 1, and objects65 wraps one more around it.
TEST(Json, NestingPastTheLimitIsRefusedByEveryReader) {
    std::string objects64, objects65;
    for (int i = 0; i < 64; ++i) objects64 += "{\"a\":";
    objects65 = "{\"a\":" + objects64 + "1" + std::string(65, '}');
    objects64 += "1" + std::string(64, '}');
    struct Case {
        std::string text;
        bool accepted;
    } cases[] = {
        {nested(json::kMaxDepth), true},
        {objects64, true},
        {nested(json::kMaxDepth + 1), false},
        {objects65, false},
        {"[" + nested(json::kMaxDepth, '{', '}', false) + "]", false}, // unbalanced, and too deep first
        {nested(1'000'000), false},
        {nested(1'000'000, '[', ']', false), false},
    };
    // Each text goes through both parse and saxParse, and the SAX count stays within kMaxDepth
    // even for a million brackets, so the limit stops reading rather than merely failing at the
    // end.
    for (const auto& c : cases) {
        // Only the first 80 characters go into failure messages, with the full size after them.
        const std::string label = c.text.substr(0, 80) + " (" + std::to_string(c.text.size()) + " characters)";
        if (c.accepted)
            EXPECT_NO_THROW(json::parse(c.text)) << label;
        else
            EXPECT_THROW(json::parse(c.text), json::DecodeError) << label;
        CountingSax sax;
        EXPECT_EQ(json::saxParse(c.text, sax), c.accepted) << label;
        EXPECT_LE(sax.containers, json::kMaxDepth) << label; // stopped before going deeper
    }

    // A state file that deep is set aside like any undecodable one.
    test::TempDir dir;
    test::writeFile(dir / "deep.json", nested(1'000'000));
    auto r = json::loadStateFile<json::Json>(dir / "deep.json", [](const json::Json& j) { return j; });
    EXPECT_EQ(r.status, json::LoadStatus::unreadable);
    ASSERT_TRUE(r.setAsidePath);
    // existsNoFollow checks that the name itself is gone, without following a link.
    EXPECT_FALSE(fileops::existsNoFollow(dir / "deep.json"));
}

// Only whole seconds from year 1 through year 4001 are accepted: a fraction beyond the upper
// bound, a second before the lower one, and huge magnitudes are refused.
TEST(Json, DatesOutsideTheStoredRangeAreRefused) {
    struct Case {
        const char* text;
        bool accepted;
    } cases[] = {
        {R"({"d":0})", true},
        {R"({"d":-63114076800})", true}, // year 1
        {R"({"d":63113904000})", true},  // year 4001
        {R"({"d":-63114076801})", false},
        {R"({"d":63113904000.5})", false},
        {R"({"d":1e300})", false},
        {R"({"d":-1.7976931348623157e308})", false},
    };
    // requireDate and optionalDate apply the same bounds.
    for (const auto& c : cases) {
        auto j = json::parse(c.text);
        if (c.accepted) {
            EXPECT_NO_THROW(json::requireDate(j, "d")) << c.text;
            EXPECT_NO_THROW(json::optionalDate(j, "d")) << c.text;
        } else {
            EXPECT_THROW(json::requireDate(j, "d"), json::DecodeError) << c.text;
            EXPECT_THROW(json::optionalDate(j, "d"), json::DecodeError) << c.text;
        }
    }
}

// A save killed while writing (here by the file-size limit, whose signal ends the process) leaves
// its temporary behind; the next save of that file removes it, and nothing else.
TEST(FileOps, TemporariesOfAKilledSaveGoAtTheNextSave) {
    test::TempDir dir;
    const std::string p = dir / "state.json";
    ASSERT_TRUE(fileops::writeFileAtomically(p, "old"));
    auto names = [&] {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(dir.path())) out.insert(e.path().filename().string());
        return out;
    };
    std::set<std::string> left;
    for (int killed = 0; killed < 2; ++killed) {
        // The child caps file size at 4096 bytes and turns off core files, then saves a mebibyte;
        // writing past the cap raises SIGXFSZ, whose default action ends the child in the middle
        // of the save.
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            rlimit limit{4096, 4096}, noCore{0, 0};
            setrlimit(RLIMIT_CORE, &noCore);
            setrlimit(RLIMIT_FSIZE, &limit);
            fileops::writeFileAtomically(p, std::string(1 << 20, 'x'));
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
        // The file and one temporary: the second save removed the first one's before it died.
        auto now = names();
        ASSERT_EQ(now.size(), 2u);
        // The temporary present now differs from the one seen in the previous round, so the
        // previous one was removed.
        EXPECT_FALSE(left.count(*now.begin()));
        left = now;
    }
    // Both killed saves ended before any rename, so the old content remains.
    EXPECT_EQ(fileops::readFile(p), "old");

    // Look-alikes that are no temporaries of this file stay; so does one a live writer holds.
    for (const char* keep : {".state.json.bak", ".state.json.ABCDEFG", "state.json.ABCDEF", ".other.json.ABCDEF"})
        test::writeFile(dir / keep, "keep");
    // Named like a temporary of state.json, but a child takes an exclusive flock on it and writes
    // one pipe byte, so the parent saves only once the lock is held.
    const std::string held = dir / ".state.json.Held01";
    test::writeFile(held, "in progress");
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        int fd = open(held.c_str(), O_RDONLY);
        if (fd < 0 || flock(fd, LOCK_EX) != 0 || write(pipeFds[1], "r", 1) != 1) _exit(1);
        // The child keeps the lock until it is killed.
        for (;;) pause();
    }
    char ready;
    ASSERT_EQ(read(pipeFds[0], &ready, 1), 1);

    ASSERT_TRUE(fileops::writeFileAtomically(p, "new"));
    std::set<std::string> expected = {"state.json",        ".state.json.bak",    ".state.json.ABCDEFG",
                                      "state.json.ABCDEF", ".other.json.ABCDEF", ".state.json.Held01"};
    // All six look-alikes survive: four do not match this file's temporary pattern, and the held
    // one is locked.
    EXPECT_EQ(names(), expected);
    EXPECT_EQ(fileops::readFile(p), "new");
    // Killing the holder releases its lock, so the next save may remove that file.
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
    close(pipeFds[0]);
    close(pipeFds[1]);
    // With its writer gone, the held one is stale too.
    ASSERT_TRUE(fileops::writeFileAtomically(p, "newer"));
    EXPECT_FALSE(fileops::existsNoFollow(held));
}

TEST(FileOps, ReadersNeverWaitOnAFifo) {
    test::TempDir dir;
    const std::string p = dir / "state.json";
    // A FIFO stands where the state file should be.
    ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
    EXPECT_FALSE(fileops::readFile(p)); // would block for ever when opened for reading plainly
    auto r = json::loadStateFile<json::Json>(p, [](const json::Json& j) { return j; });
    // It is set aside unopened, and lstat shows the set-aside entry is still the FIFO.
    EXPECT_EQ(r.status, json::LoadStatus::unreadable);
    ASSERT_TRUE(r.setAsidePath);
    struct stat st {};
    ASSERT_EQ(lstat(r.setAsidePath->c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    // With the FIFO moved away, the name is free for a normal save.
    ASSERT_TRUE(fileops::writeFileAtomically(p, "{}"));
    EXPECT_EQ(fileops::readFile(p), "{}");
}
