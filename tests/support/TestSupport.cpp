/*
 * Helpers for tests that touch files and users. They provide a self-removing temporary folder,
 * file writers that create missing parents, a fork that runs a callback as the unprivileged nobody
 * account, and a guard that points the app's home elsewhere through places::setHomeForTesting.
 * TempDir leaves cleanup to removeTree, which copes with trees that tests made unreadable.
 */
#include "tests/support/TestSupport.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <sys/stat.h>
#include <pwd.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/Places.h"
#include "tests/support/TestUsers.h"
#include "tests/support/TestWorld.h"

namespace fs = std::filesystem;

namespace velmora::test {

TempDir::TempDir(std::string_view prefix) {
    const char* tmp = std::getenv("TMPDIR");
    // TMPDIR counts only when it is absolute. An empty or relative value falls back to /tmp.
    std::string base = (tmp && *tmp == '/') ? tmp : "/tmp";
    std::string tmpl = base + "/" + std::string(prefix) + "-XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a temporary folder in " + base);
    path_ = tmpl;
    chmod(path_.c_str(), 0755); // reachable by `nobody` where a test wants it to be
}

TempDir::~TempDir() { removeTree(path_); }

std::string TempDir::operator/(std::string_view relative) const { return places::joinPath(path_, relative); }

void makeDirs(const std::string& path) { fs::create_directories(path); }

void writeFile(const std::string& path, std::string_view content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(content.data(), std::streamsize(content.size()));
}

void writeFileOfSize(const std::string& path, size_t size, char fill) { writeFile(path, std::string(size, fill)); }

uid_t nobodyUid() {
    if (passwd* pw = getpwnam("nobody")) return pw->pw_uid;
    // When there is no nobody entry, the account is made; if that also fails, 65534 is answered.
    return ensureUser("nobody").value_or(65534);
}

gid_t nobodyGid() {
    if (group* gr = getgrnam("nogroup")) return gr->gr_gid;
    passwd* pw = getpwuid(nobodyUid());
    return pw ? pw->pw_gid : 65534;
}

int runAsNobody(const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // Groups are dropped first, then the gid, then the uid, because once the uid is dropped
        // the child can no longer change its groups. A failed drop exits 125.
        if (setgroups(0, nullptr) != 0 || setgid(nobodyGid()) != 0 || setuid(nobodyUid()) != 0) _exit(125);
        // An exit status keeps only its low 8 bits, so body's result is masked: 300 arrives as 44.
        _exit(body() & 0xff);
    }
    int st = 0;
    if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return -1;
    return WEXITSTATUS(st);
}

ScopedHome::ScopedHome(const std::string& home) { places::setHomeForTesting(home); }
ScopedHome::~ScopedHome() { places::setHomeForTesting(std::nullopt); }

} // namespace velmora::test
