#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

// The user's Trash folders: the home trash ($XDG_DATA_HOME/Trash) and, on every writable mounted
// volume, "<top>/.Trash/<uid>" (under an administrator's sticky ".Trash") and "<top>/.Trash-<uid>". Each is a
// freedesktop trash directory whose items lie in its files/ folder. Nothing here changes the file system, except
// userTrashDirectory(true).
struct TrashLocations {
    TrashLocations() = delete;

    struct Summary {
        int64_t bytes = 0; // logical sizes of everything in the folders
        int items = 0;     // entries directly inside
        int locations = 0; // folders that hold at least one entry
        bool operator==(const Summary&) const = default;
    };

    // The home trash; created (with files/ and info/, mode 0700) when `create` is set, otherwise
    // answered only when it exists.
    static std::optional<std::string> userTrashDirectory(bool create);
    // The folder of the home trash that holds the items, when it exists.
    static std::optional<std::string> userTrashFilesFolder();

    static std::vector<std::string> all();
    static Summary summary(const std::vector<std::string>& folders);
    static int itemCount(const std::vector<std::string>& folders);

    // Where an item moved to the Trash goes: the home trash for items on its file system, otherwise
    // the trash at the top of the item's volume (`topDirectory` set; created when `create`).
    struct Destination {
        std::string directory;
        std::string topDirectory; // empty for the home trash
    };
    static std::optional<Destination> destinationFor(const std::string& path, bool create);

    // Mount points listed for this process, with whether they are mounted read-only.
    struct Mount {
        std::string path;
        bool readOnly = false;
    };
    static std::vector<Mount> mounts();
};
} // namespace velmora
