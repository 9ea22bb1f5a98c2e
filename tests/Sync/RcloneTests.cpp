/*
 * Checks how rclone command lines are built for each sync direction and how rclone's log lines
 * become progress and a tally. It also checks how conflicting files are set aside under free
 * names, and how a run's exit status and tally become a SyncOutcome. The command-line tests
 * compare argument vectors against literal expectations, with tail() rebuilding the flags every
 * invocation ends with. The SyncRun tests start the real rclone found through ToolTable, copying
 * inside temporary folders; the cancel test runs it on a worker thread while the main thread
 * watches the RunHandle.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

#include "VelmoraSync/SyncRclone.h"
#include "platform/FileOps.h"
#include "platform/ToolTable.h"
#include "tests/support/TestSupport.h"

using namespace velmora;
using namespace velmora::sync;
using velmora::test::TempDir;

namespace {

// Only the local path and the direction are set; every other field keeps its default.
SyncJob twoWayJob(const std::string& local) {
    SyncJob j;
    j.localPath = local;
    j.direction = SyncDirection::bidirectional;
    return j;
}

// The shared trailing flags: set-aside and partial suffixes, then the exclude arguments only for
// two-way rules, then JSON logging with stats every second.
std::vector<std::string> tail(const SyncJob& job) {
    auto ex = excludeArguments(job);
    std::vector<std::string> t = {"--suffix",         ".velmora-old",  "--suffix-keep-extension",
                                  "--partial-suffix", ".velmora-part", "--create-empty-src-dirs"};
    if (job.direction == SyncDirection::bidirectional) t.insert(t.end(), ex.begin(), ex.end());
    t.insert(t.end(), {"--use-json-log", "--stats-log-level", "NOTICE", "--stats", "1s"});
    return t;
}

// Splits on line feeds; text after the last one is not returned and fails the check below, and an
// unreadable file reads as empty.
std::vector<std::string> lines(const std::string& path) {
    std::vector<std::string> out;
    auto text = fileops::readFile(path).value_or("");
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    EXPECT_EQ(start, text.size()) << "every line ends in a line feed";
    return out;
}

} // namespace

TEST(SyncCommandLines, BisyncAsDesignedAndAsRclone160RunsIt) {
    TempDir dir;
    test::makeDirs(dir / "local");
    auto job = twoWayJob(dir / "local");
    // No file list is given, so the two-way rule gets a bisync over the whole folder with
    // /w/bisync/ID as its work folder.
    auto inv = makeInvocation("/usr/bin/rclone", job, "/media/drive/docs", false, std::nullopt, "/w/bisync/ID");
    ASSERT_TRUE(inv);
    std::vector<std::string> expected = {"bisync",
                                         dir / "local",
                                         "/media/drive/docs",
                                         "--compare",
                                         "size,checksum",
                                         "--conflict-resolve",
                                         "path1",
                                         "--conflict-loser",
                                         "num",
                                         "--conflict-suffix",
                                         "velmora-old",
                                         "--resilient",
                                         "--recover",
                                         "--workdir",
                                         "/w/bisync/ID",
                                         "-v",
                                         "--suffix",
                                         ".velmora-old",
                                         "--suffix-keep-extension",
                                         "--partial-suffix",
                                         ".velmora-part",
                                         "--create-empty-src-dirs",
                                         "--exclude",
                                         "*.velmora-old.*",
                                         "--exclude",
                                         "*.velmora-old",
                                         "--exclude",
                                         "*.velmora-part",
                                         "--use-json-log",
                                         "--stats-log-level",
                                         "NOTICE",
                                         "--stats",
                                         "1s"};
    EXPECT_EQ(inv->arguments, expected);
    EXPECT_EQ(inv->arguments.size(), 33u);
    auto resync = makeInvocation("/usr/bin/rclone", job, "/media/drive/docs", true, std::nullopt, "/w/bisync/ID");
    // Asking for a resync adds one argument: --resync goes right after the work folder at index
    // 15, pushing -v to 16.
    ASSERT_EQ(resync->arguments.size(), 34u);
    EXPECT_EQ(resync->arguments[15], "--resync");
    EXPECT_EQ(resync->arguments[16], "-v");

    // What rclone 1.60 is given: no compare, conflict, resilience, partial or empty-folder flags,
    // and no --suffix (the engine sets files aside itself).
    auto adapted = RcloneFlags::debian160().adapt(resync->arguments);
    std::vector<std::string> expected160 = {"bisync",
                                            dir / "local",
                                            "/media/drive/docs",
                                            "--workdir",
                                            "/w/bisync/ID",
                                            "--resync",
                                            "-v",
                                            "--exclude",
                                            "*.velmora-old.*",
                                            "--exclude",
                                            "*.velmora-old",
                                            "--exclude",
                                            "*.velmora-part",
                                            "--use-json-log",
                                            "--stats-log-level",
                                            "NOTICE",
                                            "--stats",
                                            "1s"};
    EXPECT_EQ(adapted, expected160);
    // The installed rclone must be on the tool table and must adapt the arguments the same way.
    auto rclone = ToolTable::path("rclone");
    ASSERT_TRUE(rclone);
    EXPECT_EQ(RcloneFlags::installed(*rclone).adapt(resync->arguments), expected160);
}

TEST(SyncCommandLines, SingleFileAndOneWayRules) {
    TempDir dir;
    test::writeFile(dir / "f/notes[1].txt", "x");
    // A rule on a single file runs bisync on its parent folder and adds --force. It is limited to
    // the file by an anchored --include with the brackets escaped, plus --exclude **.
    auto job = twoWayJob(dir / "f/notes[1].txt");
    auto inv = makeInvocation("/r", job, "/m/d", false, std::nullopt, "/w");
    std::vector<std::string> head = {"bisync",    dir / "f", "/m/d",    "--include", "/notes\\[1\\].txt",
                                     "--exclude", "**",      "--force", "--compare"};
    EXPECT_EQ(std::vector<std::string>(inv->arguments.begin(), inv->arguments.begin() + 9), head);

    test::makeDirs(dir / "local");
    SyncJob up = twoWayJob(dir / "local");
    up.direction = SyncDirection::toRemote;
    up.excludeHidden = true;
    // A one-way rule with a file list uses copy with --files-from-raw and --ignore-times; the list
    // goes to a transfer- file in the work folder, one path per line.
    inv = makeInvocation("/r", up, "/m/d", false, std::vector<std::string>{"a/b.txt", "c.txt"}, dir / "work");
    ASSERT_TRUE(inv);
    ASSERT_GE(inv->arguments.size(), 6u);
    EXPECT_EQ(inv->arguments[0], "copy");
    EXPECT_EQ(inv->arguments[1], dir / "local");
    EXPECT_EQ(inv->arguments[2], "/m/d");
    EXPECT_EQ(inv->arguments[3], "--files-from-raw");
    EXPECT_EQ(inv->arguments[5], "--ignore-times");
    EXPECT_EQ(inv->arguments[4].rfind(dir / "work/transfer-", 0), 0u);
    EXPECT_EQ(lines(inv->arguments[4]), (std::vector<std::string>{"a/b.txt", "c.txt"}));
    // No --exclude is passed even though excludeHidden is set, matching tail() for one-way rules.
    EXPECT_EQ(std::count(inv->arguments.begin(), inv->arguments.end(), "--exclude"), 0);
    std::vector<std::string> rest(inv->arguments.begin() + 6, inv->arguments.end());
    EXPECT_EQ(rest, tail(up));

    SyncJob down = up;
    down.direction = SyncDirection::fromRemote;
    inv = makeInvocation("/r", down, "/m/d", false, std::vector<std::string>{"x"}, dir / "work");
    EXPECT_EQ(inv->arguments[1], "/m/d");
    EXPECT_EQ(inv->arguments[2], dir / "local");
    // For a single file copied down, the source is the remote folder plus the file name and the
    // destination is the local parent; copied up, the source is the file itself.
    down.localPath = dir / "f/notes[1].txt";
    inv = makeInvocation("/r", down, "/m/d", false, std::vector<std::string>{"x"}, dir / "work");
    EXPECT_EQ(inv->arguments[1], "/m/d/notes[1].txt");
    EXPECT_EQ(inv->arguments[2], dir / "f");
    up.localPath = dir / "f/notes[1].txt";
    inv = makeInvocation("/r", up, "/m/d", false, std::vector<std::string>{"x"}, dir / "work");
    EXPECT_EQ(inv->arguments[1], dir / "f/notes[1].txt");
    EXPECT_EQ(inv->arguments[2], "/m/d");

    // No rclone: no invocation and no list file.
    TempDir empty;
    // Without an rclone path nothing is built and the work folder isn't even created, so the list
    // file is written only once rclone is known.
    EXPECT_FALSE(makeInvocation(std::nullopt, up, "/m/d", false, std::vector<std::string>{"x"}, empty / "w"));
    EXPECT_FALSE(fileops::exists(empty / "w"));
}

TEST(SyncCommandLines, ExcludesAndGlobs) {
    SyncJob j;
    j.excludeHidden = true;
    j.excludes = {" build ", "*.tmp", "docs/old", "   "};
    std::vector<std::string> expected = {"--exclude",      "*.velmora-old.*", "--exclude", "*.velmora-old", "--exclude",
                                         "*.velmora-part", "--exclude",       ".*",        "--exclude",     ".*/**",
                                         "--exclude",      "**/build/**",     "--exclude", "**/build",      "--exclude",
                                         "*.tmp",          "--exclude",       "docs/old"};
    EXPECT_EQ(excludeArguments(j), expected);
    // escapeGlob puts a backslash before braces, question marks and backslashes and leaves other
    // text alone.
    EXPECT_EQ(escapeGlob("a{b}?\\c"), "a\\{b\\}\\?\\\\c");
    EXPECT_EQ(escapeGlob("plain.txt"), "plain.txt");
    EXPECT_EQ(escapeGlob(""), "");
}

TEST(SyncCommandLines, BisyncListingPresence) {
    TempDir dir;
    Uuid id = Uuid::create();
    // A listing counts only when the path1 file is present in the rule's work folder; a path2 file
    // alone is not enough.
    EXPECT_FALSE(hasBisyncListing(dir.path(), id));
    test::writeFile(workFolder(dir.path(), id) + "/a..b.path2.lst", "");
    EXPECT_FALSE(hasBisyncListing(dir.path(), id));
    test::writeFile(workFolder(dir.path(), id) + "/a..b.path1.lst", "");
    EXPECT_TRUE(hasBisyncListing(dir.path(), id));
    EXPECT_NE(workFolder(dir.path(), id).find("bisync/" + id.toString()), std::string::npos);
}

TEST(SyncLog, StatsAndMessages) {
    RunHandle h;
    RcloneRunTally t;
    // An elapsedTime of 2 with bytes 1000 gives 500 B/s although the line says speed 0, and (3000
    // − 1000) / 500 gives an eta of 4 s. Transfers are ordered by size, largest first, and the one
    // without a name is dropped.
    handleLogLine(R"({"level":"info","msg":"x","stats":{"bytes":1000,"elapsedTime":2,"speed":0,"totalBytes":3000,)"
                  R"("transfers":2,"renames":1,"deletes":3,"errors":0,"transferring":[{"name":"a","size":10},)"
                  R"({"name":"c","size":30},{"size":99},{"name":"b","size":20}]}})",
                  t, h);
    auto p = h.latest();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->bytesPerSecond, 500);
    EXPECT_EQ(p->eta, 4);
    ASSERT_EQ(p->active.size(), 3u);
    EXPECT_EQ(p->active[0].name, "c");
    EXPECT_EQ(p->active[2].name, "a");
    EXPECT_EQ(t.deletes, 3);
    EXPECT_EQ(t.renames, 1);
    // With 0.5 s elapsed no speed is derived and the eta stays unset.
    auto slow = parseStats(Json{{"bytes", 1000}, {"elapsedTime", 0.5}, {"totalBytes", 2000}});
    EXPECT_EQ(slow.bytesPerSecond, 0);
    EXPECT_FALSE(slow.eta);

    // Clock skew is read from Difference messages with parseDuration; after 2m and 90s the tally
    // holds 120.
    handleLogLine(R"({"level":"notice","msg":"Difference: 2m","object":"a"})", t, h);
    handleLogLine(R"({"level":"notice","msg":"Difference: 90s"})", t, h);
    EXPECT_EQ(t.clockSkew, 120);
    // Colour escapes are stripped before matching, so both lines count as a conflict and the
    // repeated path is kept twice.
    handleLogLine(R"({"level":"info","msg":"\u001b[31mThe winner is\u001b[0m path1","object":"a/b.txt"})", t, h);
    handleLogLine(R"({"level":"info","msg":"The winner is path1","object":"a/b.txt"})", t, h);
    EXPECT_EQ(t.conflicts, (std::vector<std::string>{"a/b.txt", "a/b.txt"}));
    // The path keeps its own " - "; only the warning text before it is removed.
    handleLogLine(R"({"level":"warning","msg":"- WARNING  New or changed in both paths        - d/x - y.txt"})", t, h);
    EXPECT_EQ(t.changedOnBoth, (std::vector<std::string>{"d/x - y.txt"}));
    // Non-JSON lines are trimmed; the first plain line and the first line starting with Error: are
    // kept separately.
    handleLogLine("  plain one  ", t, h);
    handleLogLine("Error: second", t, h);
    EXPECT_EQ(t.firstPlainLine, "plain one");
    EXPECT_EQ(t.firstErrorPrefixedLine, "Error: second");
    // An error-level message is stored as lastError verbatim, case included.
    handleLogLine(R"({"level":"error","msg":"Bad --RESYNC thing"})", t, h);
    EXPECT_EQ(t.lastError, "Bad --RESYNC thing");

    // parseDuration adds up h, m, s and ms parts with fractions and stops at trailing text. It
    // returns nothing for a bare number or a negative value.
    EXPECT_EQ(parseDuration("1h2m3s"), 3723);
    EXPECT_EQ(parseDuration("0.5s"), 0.5);
    EXPECT_EQ(parseDuration("2m and more"), 120);
    EXPECT_EQ(parseDuration("250ms"), 0.25);
    EXPECT_FALSE(parseDuration("12"));
    EXPECT_FALSE(parseDuration("-3s"));
    EXPECT_EQ(stripEscapes("\x1b[1;31mred\x1b[0m!"), "red!");
    // An invalid byte becomes U+FFFD, encoded as EF BF BD.
    EXPECT_EQ(lossyUtf8("a\xffz"), "a\xEF\xBF\xBDz");
}

TEST(SyncSetAside, NamesAndFreeNames) {
    // The marker goes before the last extension, or at the end when there is none or the name is
    // only a leading-dot name; the extension's case is kept.
    EXPECT_EQ(setAsideName("report.pdf"), "report.velmora-old.pdf");
    EXPECT_EQ(setAsideName("archive.tar.gz"), "archive.tar.velmora-old.gz");
    EXPECT_EQ(setAsideName("Makefile"), "Makefile.velmora-old");
    EXPECT_EQ(setAsideName("photo.JPG"), "photo.velmora-old.JPG");
    EXPECT_EQ(setAsideName(".profile"), ".profile.velmora-old");
    TempDir dir;
    test::writeFile(dir / "a/report.pdf", "v3");
    test::writeFile(dir / "a/report.velmora-old.pdf", "v1");
    test::writeFile(dir / "a/report.velmora-old.2.pdf", "v2");
    // With the plain name and .2 taken, the next free name is .3.
    EXPECT_EQ(freeSetAsidePath(dir / "a/report.pdf"), dir / "a/report.velmora-old.3.pdf");
    RunHandle h;
    // setAside returns how many files it moved; the live file takes the free name and the older
    // set-aside copies stay untouched.
    EXPECT_EQ(setAside({"a/report.pdf"}, dir.path(), h, {}), 1);
    EXPECT_EQ(fileops::readFile(dir / "a/report.velmora-old.pdf"), "v1");
    EXPECT_EQ(fileops::readFile(dir / "a/report.velmora-old.3.pdf"), "v3");
}

TEST(SyncSetAside, ProgressCadenceAndCancel) {
    TempDir dir;
    std::vector<std::string> paths;
    for (int i = 0; i < 60; ++i) {
        paths.push_back("f" + std::to_string(i));
        test::writeFile(dir / paths.back(), "x");
    }
    RunHandle h;
    EXPECT_EQ(setAside(paths, dir.path(), h, {}), 60);
    // After 60 files the last progress reports all 60 checks and the setting-aside note.
    EXPECT_EQ(h.latest()->totalChecks, 60);
    EXPECT_EQ(h.latest()->note, "Setting aside 60 file(s)…");
    RunHandle cancelled;
    cancelled.cancel();
    // A handle cancelled beforehand moves nothing.
    EXPECT_EQ(setAside({"f1"}, dir.path(), cancelled, {}), 0);
}

namespace {

// Gives an empty path when rclone isn't found, so the runs below fail to start instead of
// skipping.
std::string rclonePath() { return ToolTable::path("rclone").value_or(""); }

} // namespace

TEST(SyncRun, ExitStatusAndErrorsBecomeTheOutcome) {
    TempDir dir;
    RunHandle h;
    RunOptions o{dir.path()};
    // The missing source folder makes rclone log an error, which becomes the message.
    auto r = runRclone({rclonePath(), {"copy", dir / "missing", dir / "to", "--use-json-log"}}, h, o);
    EXPECT_FALSE(r.succeeded);
    EXPECT_FALSE(r.wasCancelled);
    EXPECT_NE(r.message.find("directory not found"), std::string::npos) << r.message;

    // Plain output and no JSON: the first "Error:" line, else the exit code.
    RunHandle h2;
    r = runRclone({rclonePath(), {"no-such-command"}}, h2, o);
    EXPECT_FALSE(r.succeeded);
    EXPECT_FALSE(r.message.empty());
    RunHandle h3;
    r = runRclone({"/bin/false", {}}, h3, o);
    // /bin/false prints nothing, so the exit code is all the message can report.
    EXPECT_EQ(r.message, "rclone exited with code 1");
    RunHandle h4;
    r = runRclone({dir / "nothing-here", {}}, h4, o);
    // A program that can't be started gives a message with a fixed prefix.
    EXPECT_EQ(r.message.rfind("Couldn’t start rclone: ", 0), 0u);
}

TEST(SyncRun, CancelStopsRcloneAndTheNextRunRecovers) {
    TempDir dir;
    // An 8 MiB file at a 200k bandwidth limit keeps the copy running long enough to cancel;
    // killGrace is shortened to 500 ms.
    test::writeFileOfSize(dir / "from/big.bin", 8u << 20);
    test::makeDirs(dir / "to");
    RunOptions o{dir.path()};
    o.killGrace = std::chrono::milliseconds(500);
    Invocation slow{rclonePath(),
                    {"copy", dir / "from", dir / "to", "--bwlimit", "200k", "--use-json-log", "--stats-log-level",
                     "NOTICE", "--stats", "1s"}};
    RunHandle h;
    SyncOutcome r;
    std::thread worker([&] { r = runRclone(slow, h, o); });
    // Progress arrives from the stats lines before the stop.
    for (int i = 0; i < 100 && !h.latest(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(h.latest());
    // Cancelling makes runRclone return on the worker thread with wasCancelled set and the message
    // Stopped.
    h.cancel();
    worker.join();
    EXPECT_TRUE(r.wasCancelled);
    EXPECT_EQ(r.message, "Stopped");

    RunHandle before;
    before.cancel();
    // A handle cancelled before the run also reports Stopped.
    EXPECT_EQ(runRclone(slow, before, o).message, "Stopped");

    RunHandle again;
    r = runRclone(
        {rclonePath(),
         {"copy", dir / "from", dir / "to", "--use-json-log", "--stats-log-level", "NOTICE", "--stats", "1s"}},
        again, o);
    // Without the limit the same copy succeeds and transfers the one file at its full 8 << 20 =
    // 8,388,608 bytes.
    EXPECT_TRUE(r.succeeded) << r.message;
    EXPECT_EQ(r.transferred, 1);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "to/big.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 8 << 20);
}

TEST(SyncRun, OutcomeRules) {
    std::vector<std::string> logged;
    LogSink log = [&](const std::string& l) { logged.push_back(l); };
    RcloneRunTally t;
    t.deletes = 3;
    t.renames = 1;
    // Three deletes against one rename leave 2 deletes unexplained, which fails the run and logs a
    // warning; the one rename is reported as one file set aside.
    auto o = outcomeOfRun(0, t, 0, log);
    EXPECT_FALSE(o.succeeded);
    EXPECT_EQ(o.message, "2 file(s) were deleted rather than renamed — please report this");
    EXPECT_EQ(o.setAside, 1);
    EXPECT_EQ(logged, std::vector<std::string>{"sync: WARNING 2 delete(s) were not converted to renames"});
    // Files the engine kept before the run count as renames.
    EXPECT_TRUE(outcomeOfRun(0, t, 2, log).succeeded);

    RcloneRunTally errors;
    errors.errors = 2;
    o = outcomeOfRun(0, errors, 0, log);
    // The error count is the message unless a lastError was recorded.
    EXPECT_EQ(o.message, "2 error(s)");
    EXPECT_FALSE(o.succeeded) << "a run that reports errors is not a success";
    errors.lastError = "couldn’t copy x";
    EXPECT_EQ(outcomeOfRun(0, errors, 0, log).message, "couldn’t copy x");

    RcloneRunTally plain;
    plain.firstPlainLine = "first";
    plain.firstErrorPrefixedLine = "Error: second";
    // With no lastError, the Error: line wins over the first plain line, and an empty tally falls
    // back to the exit code.
    EXPECT_EQ(outcomeOfRun(2, plain, 0, log).message, "Error: second");
    EXPECT_EQ(outcomeOfRun(1, RcloneRunTally{}, 0, log).message, "rclone exited with code 1");
    RcloneRunTally resync;
    resync.lastError = "Bisync aborted. Must run --RESYNC to recover.";
    // A lastError asking for a resync marks the outcome as needing a baseline rebuild, still as a
    // failure.
    o = outcomeOfRun(2, resync, 0, log);
    EXPECT_TRUE(o.needsBaselineRebuild);
    EXPECT_FALSE(o.succeeded);
}
