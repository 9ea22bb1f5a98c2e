#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// What newer rclone's bisync does with flags rclone 1.60 lacks, done by the engine around the run:
// a file that the run would replace or delete on one side is set aside first (a hard link under its
// set-aside name), and a file changed on both sides ends with the local version under its own name
// and the drive's version as "name.velmora-oldN.ext" on both sides, the baseline listings renamed
// to match, so nothing is ever lost and the next run sees no change.
namespace velmora::sync::bisync {

struct ListedFile {
    int64_t size = -1;
    std::string modTime; // as the listing writes it
};
// A baseline listing of rclone bisync ("<work>/<…>.path1.lst"): relative path → file.
std::map<std::string, ListedFile> readListing(const std::string& path);
std::optional<std::string> listingPath(const std::string& workFolder, int side); // side 1 or 2

std::string goUnquote(const std::string& quoted, bool* ok = nullptr);
std::string goQuote(const std::string& text);

struct Sides {
    std::string path1, path2; // the local folder and the drive's folder
    std::string workFolder;
    std::optional<std::string> onlyName; // a single-file rule
    bool excludeHidden = false;
};

// Sets aside what the coming run would replace or delete; answers how many files.
int64_t protectBeforeRun(const Sides& sides, bool resync);

// Settles the files rclone renamed to "..path1"/"..path2"; answers the paths that really differed.
std::vector<std::string> settleConflicts(const Sides& sides, const std::vector<std::string>& changedOnBoth);

// "notes.txt", 2 → "notes.velmora-old2.txt".
std::string conflictName(const std::string& fileName, int number);

} // namespace velmora::sync::bisync
