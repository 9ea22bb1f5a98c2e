#include "Velmora/Trash/TrashLocations.h"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Velmora/Trash/TrashDirectory.h"
#include "platform/FileOps.h"
#include "platform/MountTable.h"
#include "platform/Places.h"

namespace velmora {

namespace {

const std::string kIgnoredName = ".DS_Store";

// Pseudo file systems and the OS's runtime folders hold no Trash; they are "hidden volumes".
bool isHiddenMount(const std::string& path) {
    auto under = [&](const char* folder) {
        std::string f = folder;
        return path == f || path.rfind(f + "/", 0) == 0;
    };
    if (under("/run/media")) return false;
    return under("/proc") || under("/sys") || under("/dev") || under("/run");
}

std::vector<std::string> namesIn(const std::string& folder, bool* ok) {
    std::vector<std::string> names;
    *ok = false;
    DIR* d = opendir(folder.c_str());
    if (!d) return names;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != ".." && n != kIgnoredName) names.push_back(std::move(n));
    }
    closedir(d);
    *ok = true;
    return names;
}

// Logical size of an entry: its own size, or for a folder the sizes of everything below it.
// Links are measured as themselves, never followed.
int64_t logicalSize(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return 0;
    if (!S_ISDIR(st.st_mode)) return st.st_size;
    int64_t total = 0;
    bool ok = false;
    for (auto& n : namesIn(path, &ok)) total += logicalSize(places::joinPath(path, n));
    return total;
}

std::string filesFolder(const std::string& trashDirectory) { return places::joinPath(trashDirectory, trash::kFiles); }

bool isOwnTrashDirectory(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid();
}

// An administrator's shared "<top>/.Trash" (a real folder with the sticky bit) holds one trash per
// user, "<top>/.Trash/<uid>"; a ".Trash" that fails this test is never used.
std::optional<std::string> sharedTrashOf(const std::string& top) {
    std::string shared = places::joinPath(top, ".Trash");
    struct stat st {};
    if (lstat(shared.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !(st.st_mode & S_ISVTX)) return std::nullopt;
    return places::joinPath(shared, std::to_string(getuid()));
}

// A volume's trash directories of this user, the shared form first.
std::vector<std::string> volumeTrashCandidates(const std::string& top) {
    std::vector<std::string> out;
    if (auto shared = sharedTrashOf(top)) out.push_back(*shared);
    out.push_back(places::joinPath(top, ".Trash-" + std::to_string(getuid())));
    return out;
}

// Makes a trash directory with its files/ and info/ (mode 0700); an existing one is left alone.
void makeTrashDirectory(const std::string& dir) {
    if (::mkdir(dir.c_str(), 0700) == 0)
        for (const char* sub : {trash::kFiles, trash::kInfo}) ::mkdir(places::joinPath(dir, sub).c_str(), 0700);
}

} // namespace

std::optional<std::string> TrashLocations::userTrashDirectory(bool create) {
    std::string dir = places::joinPath(places::dataHome(), "Trash");
    if (create) {
        fileops::createDirectories(places::dataHome());
        ::mkdir(dir.c_str(), 0700);
        for (const char* sub : {trash::kFiles, trash::kInfo}) ::mkdir(places::joinPath(dir, sub).c_str(), 0700);
    }
    if (!fileops::isDirectory(dir)) return std::nullopt;
    return places::standardizePath(dir);
}

std::optional<std::string> TrashLocations::userTrashFilesFolder() {
    auto dir = userTrashDirectory(false);
    if (!dir) return std::nullopt;
    std::string files = filesFolder(*dir);
    if (!fileops::isDirectory(files)) return std::nullopt;
    return files;
}

std::vector<TrashLocations::Mount> TrashLocations::mounts() {
    std::vector<Mount> out;
    for (auto& m : readMountTable()) out.push_back({m.mountPoint, m.readOnly()});
    return out;
}

std::vector<std::string> TrashLocations::all() {
    std::vector<std::string> out;
    if (auto home = userTrashDirectory(false)) out.push_back(*home);
    for (auto& m : mounts()) {
        if (isHiddenMount(m.path)) continue;
        if (m.readOnly && m.path != "/") continue;
        for (auto& path : volumeTrashCandidates(m.path)) {
            std::string candidate = places::standardizePath(path);
            if (!isOwnTrashDirectory(candidate)) continue;
            if (std::find(out.begin(), out.end(), candidate) == out.end()) out.push_back(candidate);
        }
    }
    return out;
}

TrashLocations::Summary TrashLocations::summary(const std::vector<std::string>& folders) {
    Summary s;
    for (auto& folder : folders) {
        bool ok = false;
        std::string files = filesFolder(folder);
        auto names = namesIn(files, &ok);
        if (!ok || names.empty()) continue;
        s.locations += 1;
        s.items += int(names.size());
        for (auto& n : names) s.bytes += logicalSize(places::joinPath(files, n));
    }
    return s;
}

int TrashLocations::itemCount(const std::vector<std::string>& folders) {
    int count = 0;
    for (auto& folder : folders) {
        bool ok = false;
        count += int(namesIn(filesFolder(folder), &ok).size());
    }
    return count;
}

std::optional<TrashLocations::Destination> TrashLocations::destinationFor(const std::string& path, bool create) {
    struct stat item {};
    // An item that is gone already is placed by its folder.
    if (lstat(path.c_str(), &item) != 0 && lstat(places::parentPath(path).c_str(), &item) != 0) return std::nullopt;
    // The device of the home trash (or of the nearest folder that exists on its way).
    std::string probe = places::joinPath(places::dataHome(), "Trash");
    struct stat homeSt {};
    while (lstat(probe.c_str(), &homeSt) != 0) {
        if (probe == "/") return std::nullopt;
        probe = places::parentPath(probe);
    }
    if (homeSt.st_dev == item.st_dev) {
        auto dir = userTrashDirectory(create);
        if (!dir) return std::nullopt;
        return Destination{*dir, ""};
    }
    // The top of the item's volume: climb while the parent is on the same device.
    std::string top = places::parentPath(places::standardizePath(path));
    for (;;) {
        if (top == "/") break;
        struct stat above {};
        if (lstat(places::parentPath(top).c_str(), &above) != 0 || above.st_dev != item.st_dev) break;
        top = places::parentPath(top);
    }
    for (auto& dir : volumeTrashCandidates(top)) {
        if (create) makeTrashDirectory(dir);
        if (isOwnTrashDirectory(dir)) return Destination{dir, top};
    }
    return std::nullopt;
}

} // namespace velmora
