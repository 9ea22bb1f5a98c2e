/*
 * Lists a folder's direct entry names with POSIX opendir and readdir, dropping "." and "..", and
 * gives nothing when the folder can't be opened or a read fails.
 */
#include "Velmora/Inventory/Listing.h"

#include <cerrno>
#include <dirent.h>

namespace velmora {

std::optional<std::vector<std::string>> entryNames(const std::string& folder) {
    DIR* dir = opendir(folder.c_str());
    if (!dir) return std::nullopt;
    std::vector<std::string> out;
    // readdir returns null both at the end and on error, so errno is cleared first and a nonzero
    // value afterwards marks a failed read.
    errno = 0;
    while (dirent* d = readdir(dir)) {
        std::string name = d->d_name;
        if (name != "." && name != "..") out.push_back(std::move(name));
    }
    bool failed = errno != 0;
    closedir(dir);
    if (failed) return std::nullopt;
    return out;
}

} // namespace velmora
