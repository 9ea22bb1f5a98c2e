#pragma once
#include <string>

namespace velmora {

// What the sidebar shows beside the three cleaner sections: the web extensions on disk, the
// browsers (Safari aside) whose data folder exists, and the chat applications with a cache folder.
struct CleanerCounts {
    int webExtensions = 0;
    int browsers = 0;
    int chats = 0;
    bool operator==(const CleanerCounts&) const = default;
};

// Reads only; slow on a large profile (it sizes extensions), so run it off the main thread.
CleanerCounts countCleanerItems(const std::string& library);

} // namespace velmora
