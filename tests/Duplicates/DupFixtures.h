#pragma once
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "Velmora/Duplicates/DuplicateEngine.h"
#include "Velmora/Duplicates/DuplicateGroup.h"
#include "Velmora/Duplicates/FileInventory.h"

namespace velmora::test {

// A tmpfs mounted on `dir` (created) for the fixture's lifetime.
class ScopedTmpfs {
public:
    explicit ScopedTmpfs(const std::string& dir);
    ~ScopedTmpfs();
    ScopedTmpfs(const ScopedTmpfs&) = delete;
    ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;
    const std::string& path() const { return dir_; }

private:
    std::string dir_;
};

// A small btrfs file system (which shares extents between clones) in an image file, mounted on
// `dir` (created) for the fixture's lifetime. ok() is false when it could not be made.
class ScopedBtrfs {
public:
    ScopedBtrfs(const std::string& image, const std::string& dir);
    ~ScopedBtrfs();
    ScopedBtrfs(const ScopedBtrfs&) = delete;
    ScopedBtrfs& operator=(const ScopedBtrfs&) = delete;
    bool ok() const { return mounted_; }
    const std::string& path() const { return dir_; }

private:
    std::string image_, dir_;
    bool mounted_ = false;
};

// `size` bytes of a fixed pseudo-random pattern (the same for the same seed), with the bytes at
// `flips` changed.
std::string patternBytes(size_t size, unsigned seed = 1, std::vector<size_t> flips = {});

// The duplicate sets as sorted path sets.
using PathSets = std::set<std::set<std::string>>;
PathSets pathSets(const std::vector<VerifiedGroup>& groups, const Inventory& inventory);

// Inventory of the roots with a floor and no home.
Inventory listRoots(const std::vector<std::string>& roots, int64_t minimumSize = 1);

std::string sha256Hex16(const std::string& content);
void setMtime(const std::string& path, int64_t seconds, long nanoseconds = 0);

} // namespace velmora::test

namespace velmora::test {
// A QCoreApplication for tests that run the event loop (made once per process).
void ensureApp();
// Runs the event loop until `done` answers true (or a generous cap of events has passed).
bool spinUntil(const std::function<bool()>& done);
// The groups of a fresh scan of the roots (every size), built as the duplicates screen gets them.
std::vector<DuplicateGroup> scanGroups(const std::vector<std::string>& roots, const std::string& home);

} // namespace velmora::test
