#pragma once
// The duplicate scan's listing defaults for the roots given on a bench's command line.
#include "Velmora/Duplicates/FileInventory.h"
#include "platform/Places.h"

namespace velmora::bench {
inline FileInventory::Options scanOptions(int argc, char** argv) {
    FileInventory::Options options;
    for (int i = 1; i < argc; ++i) options.roots.push_back(places::standardizePath(argv[i]));
    options.minimumSize = 4096;
    options.home = places::realHomeDirectory();
    options.singleVolume = true;
    options.excludedFolders = FileInventory::userDataExclusions();
    return options;
}
} // namespace velmora::bench
