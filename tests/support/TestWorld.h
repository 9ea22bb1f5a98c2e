#pragma once
#include <string>

namespace velmora::test {

// A private world for one test process: a fresh home with its XDG folders, a runtime folder (0700)
// and a temporary folder, all below one folder made in the caller's TMPDIR (or /tmp). The
// environment points at it while the world lives: HOME, XDG_*, TMPDIR and VELMORA_HOME (every other
// VELMORA_* variable is cleared; VELMORA_TEST_WORLD names the world's folder). The destructor removes the folder and
// puts the environment back.
class TestWorld {
public:
    TestWorld();
    ~TestWorld();
    TestWorld(const TestWorld&) = delete;
    TestWorld& operator=(const TestWorld&) = delete;

    // Whether this process already runs inside a world (one of its ancestors made it).
    static bool inside();

    const std::string& root() const { return root_; }
    std::string home() const { return root_ + "/home"; }

private:
    std::string root_;
};

// Removes a folder tree even where tests made parts of it unreadable or immutable.
void removeTree(const std::string& path);

} // namespace velmora::test
