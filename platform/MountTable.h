#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// One line of the kernel's mount table (/proc/self/mountinfo), its fields unescaped.
struct MountEntry {
    unsigned major = 0, minor = 0; // the file system's device
    std::string root;              // the folder of the file system mounted here
    std::string mountPoint;
    std::string options; // per-mount options ("rw,nosuid,…")
    std::string fsType;
    std::string source;       // "/dev/sda1", "tmpfs", …
    std::string superOptions; // the file system's own options ("rw,errors=remount-ro")
    bool readOnly() const;
};

std::vector<MountEntry> parseMountTable(std::string_view text);
// The mount table as this process sees it; empty when it can't be read.
std::vector<MountEntry> readMountTable();
// Undoes the kernel's octal escapes ("\040" for a space, "\011", "\012", "\134").
std::string unescapeMountField(std::string_view field);

} // namespace velmora
