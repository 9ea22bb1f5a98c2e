#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace velmora::test {

// A fresh folder under /tmp, removed (after making everything in it writable) at destruction.
class TempDir {
public:
    explicit TempDir(std::string_view prefix = "velmora-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(std::string_view relative) const;

private:
    std::string path_;
};

// Writes a file (creating parent folders), `size` bytes of `fill` or the given text.
void writeFile(const std::string& path, std::string_view content);
void writeFileOfSize(const std::string& path, size_t size, char fill = 'x');
void makeDirs(const std::string& path);

// Runs `body` in a forked child that has dropped to the unprivileged user `nobody` (and its group);
// answers the child's exit code (body's return value), or -1 if it died or could not drop.
int runAsNobody(const std::function<int()>& body);
uid_t nobodyUid();
gid_t nobodyGid();

// Points the app's home (and so its Application Support folder) at a temporary folder while alive.
class ScopedHome {
public:
    explicit ScopedHome(const std::string& home);
    ~ScopedHome();
};

} // namespace velmora::test
