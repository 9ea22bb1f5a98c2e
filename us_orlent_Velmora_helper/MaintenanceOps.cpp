/*
 * Runs the helper's one-press maintenance jobs and answers each with a MaintenanceReply.
 * runMaintenanceTask sends a task to one job. Each job calls the StepSender with step text before
 * its slow work, then takes a before and an after figure and answers with the difference. The
 * figure is cached file bytes from /proc/meminfo or free space from statvfs. The CacheDelete
 * functions supply the free-space reading and a loop that polls it until it settles, and they
 * answer fixed empty figures for purgeable space.
 */
#include "us_orlent_Velmora_helper/MaintenanceOps.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

#include "platform/FileOps.h"
#include "platform/Format.h"
#include "platform/SystemLog.h"
#include "platform/ToolTable.h"
#include "us_orlent_Velmora_helper/ToolRunner.h"

namespace velmora::helper {

namespace {

std::string F(int64_t n) { return format::bytes(n); }

// Runs a tool of the tool table; an absent tool fails with the runner's own sentence.
OkMessage runNamedTool(const std::string& name, const std::vector<std::string>& arguments,
                       std::chrono::seconds limit = std::chrono::minutes(10)) {
    // Falls back to /usr/bin/<name> when the tool table has no path for the tool.
    auto path = ToolTable::path(name);
    return runTool(path ? *path : "/usr/bin/" + name, arguments, limit);
}

MaintenanceReply purgeMemory(const StepSender& step) {
    int64_t before = cachedFileBytes();
    step("Releasing cached file pages", 0, 0);
    ::sync();
    int fd = ::open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
    // Writing 1 to drop_caches asks the kernel to free the page cache.
    bool written = fd >= 0 && ::write(fd, "1", 1) == 1;
    // errno is saved before close can change it; it comes from open when fd < 0, else from write.
    int error = errno;
    if (fd >= 0) ::close(fd);
    if (!written) return {false, std::string("Couldn’t release cached file pages: ") + std::strerror(error) + ".", 0};
    step("Reading the new figure", 0, 0);
    std::this_thread::sleep_for(kPurgeSettle);
    int64_t after = cachedFileBytes();
    // A cache that grew during the wait gives a negative difference, which lands in the "Freed 0
    // bytes" answer.
    int64_t freed = before - after;
    if (freed > 0)
        return {true, "Freed " + F(freed) + " of cached files.\n\nCached Files: " + F(before) + " → " + F(after),
                freed};
    return {true,
            "Freed 0 bytes.\n\nCached files were already at " + F(before) +
                " — macOS had nothing held back to release.",
            0};
}

MaintenanceReply thinSnapshots(const StepSender& step) {
    const std::string volume = "/";
    // Free space on the root volume, or 0 when statvfs fails.
    int64_t before = CacheDelete::availableCapacity(volume);
    step("Reading what macOS calls purgeable", 0, 0);
    // purgeable() returns a default Purgeable, so services is absent and total is 0 here.
    CacheDelete::Purgeable p = CacheDelete::purgeable(volume);
    // No local snapshots exist here (tmutil is absent, so its listing is empty).
    std::vector<std::string> lines = {"• Local snapshots: none to delete"};
    if (!CacheDelete::isPurgeAvailable()) {
        lines.push_back("• App caches: purge unavailable on this macOS");
    } else if (!p.services || p.total <= 0) {
        lines.push_back("• App caches: nothing registered as purgeable");
    } else {
        step("Asking apps to hand back cached space", 0, 0);
        CacheDelete::purge(volume, p.total, 3);
        int64_t held = 0;
        for (auto& s : *p.services) held += s.bytes;
        lines.push_back("• App caches: requested " + F(p.total) +
                        (held >= 1 ? ", " + F(held) + " held by apps" : std::string(", none held by apps")));
    }
    // The tick reports progress in tenths of a second: 2.5 s elapsed of a 10 s limit gives 25 of
    // 100.
    int64_t after = CacheDelete::settledAvailableCapacity(volume, 10.0, [&](double elapsed, double limit) {
        step("Waiting for the volume to settle", int64_t(elapsed * 10), int64_t(limit * 10));
    });
    // Negative when free space dropped meanwhile, which takes the zero answer below.
    int64_t freed = after - before;
    std::string joined;
    // Joins the bullet lines with newlines, with none before the first.
    for (auto& l : lines) joined += (joined.empty() ? "" : "\n") + l;
    if (freed > 0)
        return {true, "Freed " + F(freed) + ".\n\n" + joined + "\nFree space: " + F(before) + " → " + F(after), freed};
    // This line, and the total named below, appear only when some service answered.
    if (p.services && p.fsPurgeable > 0) joined += "\n• Filesystem-level: " + F(p.fsPurgeable) + " of APFS accounting";
    std::string what = p.services ? F(p.total) : std::string("The space");
    return {true,
            "Freed 0 bytes.\n\n" + what + " is marked purgeable, but none of it is reclaimable right now:\n" + joined +
                "\n\nmacOS reports purgeable space as what it could free under pressure — it is not a pile of "
                "deletable files waiting to be removed.",
            0};
}

MaintenanceReply flushDNS(const StepSender& step) {
    step("Clearing cached lookups", 0, 0);
    // The DNS flush gets 60 s instead of the ten-minute default.
    auto r = runNamedTool("resolvectl", {"flush-caches"}, std::chrono::seconds(60));
    if (!r.ok) return {false, r.message, 0};
    return {true, "DNS cache flushed.", 0};
}

MaintenanceReply rebuildSearchIndex(const StepSender& step) {
    step("Erasing the search index", 0, 0);
    // Always fails, after sending its step.
    return {false, "This system has no search index that Velmora can rebuild.", 0};
}

MaintenanceReply rebuildFontCaches(const StepSender& step) {
    step("Removing font databases", 0, 0);
    auto r = runNamedTool("fc-cache", {"-r"});
    if (!r.ok) return {false, r.message, 0};
    return {true, "Font caches rebuilt. Restart your Mac to finish.", 0};
}

} // namespace

int64_t cachedFileBytesFrom(const std::string& meminfo) {
    int64_t total = 0;
    // Both keys must be present and followed by a number, else the whole result is 0.
    // "Active(file):  204800 kB" and "Inactive(file): 102400 kB" give (204800 + 102400) × 1024 =
    // 314,572,800 bytes.
    for (const char* key : {"Active(file):", "Inactive(file):"}) {
        auto at = meminfo.find(key);
        if (at == std::string::npos) return 0;
        const char* p = meminfo.data() + at + std::strlen(key);
        const char* end = meminfo.data() + meminfo.size();
        while (p < end && *p == ' ') ++p;
        int64_t kb = 0;
        if (std::from_chars(p, end, kb).ec != std::errc()) return 0;
        total += kb * 1024;
    }
    return total;
}

int64_t cachedFileBytes() {
    auto text = fileops::readFile("/proc/meminfo");
    // An unreadable /proc/meminfo counts as 0 bytes.
    return text ? cachedFileBytesFrom(*text) : 0;
}

MaintenanceReply runMaintenanceTask(MaintenanceTask task, const StepSender& step) {
    switch (task) {
    case MaintenanceTask::thinSnapshots: return thinSnapshots(step);
    case MaintenanceTask::purgeMemory: return purgeMemory(step);
    case MaintenanceTask::flushDNS: return flushDNS(step);
    case MaintenanceTask::rebuildSpotlight: return rebuildSearchIndex(step);
    case MaintenanceTask::rebuildFontCaches: return rebuildFontCaches(step);
    }
    // Reached for a task value outside the listed cases.
    return {false, "Unknown maintenance task.", 0};
}

namespace CacheDelete {

int64_t availableCapacity(const std::string& volume) {
    struct statvfs s {};
    if (::statvfs(volume.c_str(), &s) != 0) return 0;
    // Blocks free to unprivileged users times the fragment size: 1,000,000 × 4096 gives
    // 4,096,000,000 bytes.
    return int64_t(s.f_bavail) * int64_t(s.f_frsize);
}

Purgeable purgeable(const std::string&) { return {}; }
bool isPurgeAvailable() { return false; }
// Needs a positive amount and isPurgeAvailable, which answers false, so this answers false.
bool purge(const std::string&, int64_t amount, int) { return amount >= 1 && isPurgeAvailable(); }

int64_t settledAvailableCapacity(const std::string& volume, double limitSeconds,
                                 const std::function<void(double elapsed, double limit)>& tick) {
    auto start = std::chrono::steady_clock::now();
    auto deadline = start + std::chrono::duration<double>(limitSeconds);
    int64_t last = availableCapacity(volume);
    // Each round sleeps 500 ms, calls tick, then reads again. Two equal readings in a row end the
    // wait early; otherwise the reading at the deadline is returned. A 10 s limit allows about 20
    // rounds.
    while (std::chrono::steady_clock::now() < deadline) {
        int64_t previous = last;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (tick) tick(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), limitSeconds);
        last = availableCapacity(volume);
        if (last == previous) return last;
    }
    return last;
}

} // namespace CacheDelete

} // namespace velmora::helper
