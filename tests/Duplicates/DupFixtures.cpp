/*
 * Fixtures for the duplicate tests: file systems mounted for a scope (tmpfs directly, btrfs from a
 * loop-mounted image file), deterministic file contents, inventory and scan helpers, and a Qt
 * event loop that tests spin until a condition holds. The mounts need whatever rights mount(2) and
 * mount(8) ask for; ScopedTmpfs throws when its mount fails, while ScopedBtrfs reports failure
 * through ok().
 */
#include "DupFixtures.h"

#include <fcntl.h>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/sha.h>

#include "Velmora/Duplicates/ContentHash.h"
#include "platform/Process.h"

namespace velmora::test {

// Throwing here means a test does not go on writing to a plain directory it takes for tmpfs.
ScopedTmpfs::ScopedTmpfs(const std::string& dir) : dir_(dir) {
    std::filesystem::create_directories(dir);
    if (::mount("velmora-test", dir.c_str(), "tmpfs", 0, "size=64m") != 0)
        throw std::runtime_error("cannot mount tmpfs on " + dir);
}

// MNT_DETACH unmounts lazily, so the call does not fail while files inside are still open.
ScopedTmpfs::~ScopedTmpfs() { ::umount2(dir_.c_str(), MNT_DETACH); }

ScopedBtrfs::ScopedBtrfs(const std::string& image, const std::string& dir) : image_(image), dir_(dir) {
    std::filesystem::create_directories(dir);
    int fd = ::open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Each early return leaves mounted_ false, which ok() reports; the destructor still unlinks
    // the image.
    if (fd < 0) return;
    bool sized = ::ftruncate(fd, 128 << 20) == 0; // sparse; about the smallest btrfs there is
    ::close(fd);
    if (!sized || !runProcess("/usr/sbin/mkfs.btrfs", {"-q", "-f", image}).succeeded()) return;
    // mount(8) attaches a loop device that is released again when the file system is unmounted.
    mounted_ = runProcess("/usr/bin/mount", {"-o", "loop", image, dir}).succeeded();
}

ScopedBtrfs::~ScopedBtrfs() {
    if (mounted_) runProcess("/usr/bin/umount", {dir_});
    ::unlink(image_.c_str());
}

// mt19937 is fully specified, so one seed gives the same bytes on every run; each flip XORs its
// byte with a non-zero mask, so that byte always differs from the unflipped pattern.
std::string patternBytes(size_t size, unsigned seed, std::vector<size_t> flips) {
    std::mt19937 gen(seed);
    std::string out(size, '\0');
    for (auto& c : out) c = char(gen());
    for (size_t at : flips) out[at] = char(out[at] ^ 0x5A);
    return out;
}

// Group members are record indexes into the inventory; nesting sets makes a comparison ignore both
// group order and member order.
PathSets pathSets(const std::vector<VerifiedGroup>& groups, const Inventory& inventory) {
    PathSets out;
    for (const auto& g : groups) {
        std::set<std::string> paths;
        for (int i : g.members) paths.insert(inventory.path(inventory.records[size_t(i)]));
        out.insert(paths);
    }
    return out;
}

Inventory listRoots(const std::vector<std::string>& roots, int64_t minimumSize) {
    FileInventory::Options o;
    o.roots = roots;
    o.minimumSize = minimumSize;
    return FileInventory::collect(o);
}

std::string sha256Hex16(const std::string& content) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(content.data()), content.size(), md);
    return ContentHash::fromDigest(md).hex();
}

// Access and modification times get the same value; AT_SYMLINK_NOFOLLOW sets a link's own times,
// not its target's.
void setMtime(const std::string& path, int64_t seconds, long nanoseconds) {
    timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

} // namespace velmora::test

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

namespace velmora::test {

// The statics make the application at most once per process, and none if one already exists; argc
// and argv are static because QCoreApplication keeps references to them.
void ensureApp() {
    static int argc = 1;
    static char name[] = "DuplicatesTests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = QCoreApplication::instance() ? nullptr : new QCoreApplication(argc, argv);
    (void)app;
}

// Gives false after 60 seconds of wall time without done answering true; each pass handles pending
// events for up to 10 ms.
bool spinUntil(const std::function<bool()>& done) {
    ensureApp();
    QElapsedTimer guard; // a hang guard only, never part of what is tested
    guard.start();
    while (!done()) {
        if (guard.elapsed() > 60000) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::yieldCurrentThread();
    }
    return true;
}

// Unlike listRoots this sets home, which buildDuplicateGroups also receives, and the engine runs
// without a hash cache.
std::vector<DuplicateGroup> scanGroups(const std::vector<std::string>& roots, const std::string& home) {
    FileInventory::Options o;
    o.roots = roots;
    o.minimumSize = 1;
    o.home = home;
    auto inv = FileInventory::collect(o);
    auto result = DuplicateEngine::run(inv, nullptr);
    return buildDuplicateGroups(result.verified, inv, home);
}

} // namespace velmora::test
