/*
 * Builds and removes the per-process test world, and supplies removeTree. The constructor records
 * every variable it will touch in gSaved, clears inherited VELMORA_* settings, then points HOME,
 * the XDG folders, TMPDIR and the VELMORA markers below a fresh folder. The destructor replays
 * gSaved in reverse and removes the folder. inside() lets a child process find the marker its
 * parent set.
 */
#include "tests/support/TestWorld.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <linux/fs.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace velmora::test {

namespace fs = std::filesystem;

namespace {
// Names and values this process had before the world, to be put back.
std::vector<std::pair<std::string, std::string>> gSaved;

const char* const kWorldVariables[] = {"HOME",           "XDG_DATA_HOME",   "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                                       "XDG_STATE_HOME", "XDG_RUNTIME_DIR", "TMPDIR"};

void save(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    // A leading '=' marks a set value, so a variable set to "" (saved as "=") stays distinct from
    // an unset one (saved empty).
    gSaved.emplace_back(name, v ? std::string(1, '=') + v : std::string());
}

void makeDir(const std::string& path, mode_t mode) {
    fs::create_directories(path);
    chmod(path.c_str(), mode);
}

// Clears the immutable and append-only flags and grants the owner everything, depth first.
void loosen(const fs::path& path) {
    std::error_code ec;
    // O_NOFOLLOW keeps a symlink from sending the flag change to its target; O_NONBLOCK keeps the
    // open from blocking on a FIFO.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        int flags = 0;
        if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL))) {
            flags &= ~(FS_IMMUTABLE_FL | FS_APPEND_FL);
            ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        close(fd);
    }
    auto st = fs::symlink_status(path, ec);
    // Only real directories are descended, so a symlink to a folder outside the tree is never
    // walked. Mode 0700 lets the owner list the folder and remove its entries.
    if (ec || st.type() != fs::file_type::directory) return;
    chmod(path.c_str(), 0700);
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) loosen(it->path());
}
} // namespace

void removeTree(const std::string& path) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return;
    // remove_all answers uintmax_t(-1) on error. Only then is the tree loosened and removed a
    // second time.
    if (fs::remove_all(path, ec) != static_cast<std::uintmax_t>(-1) && !ec) return;
    loosen(path);
    fs::remove_all(path, ec);
}

bool TestWorld::inside() {
    const char* root = std::getenv("VELMORA_TEST_WORLD");
    struct stat st {};
    // The value must be an absolute path to an existing folder, so a marker left after its world
    // was removed does not count.
    return root && *root == '/' && stat(root, &st) == 0 && S_ISDIR(st.st_mode);
}

TestWorld::TestWorld() {
    const char* outer = std::getenv("TMPDIR");
    std::string base = (outer && *outer == '/') ? outer : "/tmp";
    std::string tmpl = base + "/vw-XXXXXX"; // short: sockets made below it must fit in 108 bytes
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a test world in " + base);
    root_ = tmpl;
    chmod(root_.c_str(), 0755); // tests running a subject as another user reach their files below it

    std::string h = home();
    makeDir(h, 0755);
    const std::pair<const char*, std::string> folders[] = {
        {"XDG_DATA_HOME", h + "/.local/share"},
        {"XDG_CONFIG_HOME", h + "/.config"},
        {"XDG_CACHE_HOME", h + "/.cache"},
        {"XDG_STATE_HOME", h + "/.local/state"},
    };
    for (const char* name : kWorldVariables) save(name);
    // Settings the developer's shell may hold must not reach the tests.
    std::vector<std::string> velmora;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "VELMORA_", 8) == 0) velmora.emplace_back(*e, std::strchr(*e, '=') - *e);
    // These two are added even when unset, so the destructor unsets them again. If one was also
    // found above, it is saved twice: first with its value, then empty. The reverse replay unsets
    // it and then restores the first value.
    velmora.emplace_back("VELMORA_HOME");
    velmora.emplace_back("VELMORA_TEST_WORLD");
    for (const auto& name : velmora) {
        save(name);
        unsetenv(name.c_str());
    }

    setenv("HOME", h.c_str(), 1);
    setenv("VELMORA_HOME", h.c_str(), 1);
    setenv("VELMORA_TEST_WORLD", root_.c_str(), 1);
    for (const auto& [name, path] : folders) {
        makeDir(path, 0755);
        setenv(name, path.c_str(), 1);
    }
    makeDir(root_ + "/run", 0700);
    setenv("XDG_RUNTIME_DIR", (root_ + "/run").c_str(), 1);
    // 01777 is world-writable with the sticky bit, as /tmp is, so other users can make files there
    // but not remove each other's.
    makeDir(root_ + "/tmp", 01777);
    setenv("TMPDIR", (root_ + "/tmp").c_str(), 1);
}

TestWorld::~TestWorld() {
    for (auto it = gSaved.rbegin(); it != gSaved.rend(); ++it) {
        if (it->second.empty())
            unsetenv(it->first.c_str());
        else
            setenv(it->first.c_str(), it->second.c_str() + 1, 1);
    }
    gSaved.clear();
    removeTree(root_);
}

} // namespace velmora::test
