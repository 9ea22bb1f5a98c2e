/*
 * Decides whether a path is guarded by the system, and lists the system Library's shared-support
 * folders under the configured system root. isSystemProtected checks the OS areas and a relocated
 * /System, then walks from the path up to the root looking for a protection flag. The
 * link-resolving variant repeats the test on the resolved path.
 */
#include "Velmora/Trash/ProtectedLocations.h"

#include "platform/Places.h"

namespace velmora {

std::vector<std::string> systemLibraryFolders() {
    std::string root = places::systemPath("/Library");
    std::vector<std::string> out;
    for (auto name : kSystemLibraryFolderNames) out.push_back(root + "/" + std::string(name));
    return out;
}

bool isInSystemLibraryFolder(std::string_view path) {
    return isInsideLibraryFolders(path, places::systemPath("/Library"));
}

bool isSystemProtected(const std::string& input) {
    std::string path = input;
    if (isOperatingSystemArea(path)) return true;
    // The system folder of a configured system root (fixtures, demonstrations) counts as well.
    if (std::string system = places::systemPath("/System"); system != "/System") {
        if (path == system || path.rfind(system + "/", 0) == 0) return true;
    }
    for (;;) {
        if (hasProtectionFlag(path)) return true;
        std::string parent = places::standardizePath(places::parentPath(path));
        // The parent equals the path only at the root, which ends the walk: "/a/b" checks "/a/b",
        // then "/a", then "/".
        if (parent == path) return false;
        path = parent;
    }
}

bool isSystemProtectedResolvingLinks(const std::string& input) {
    std::string standard = places::standardizePath(input);
    if (isSystemProtected(standard)) return true;
    std::string resolved = resolvingSymlinks(standard);
    // An unchanged path was already checked, so the walk is not repeated.
    if (resolved == standard) return false;
    return isSystemProtected(resolved);
}

} // namespace velmora
