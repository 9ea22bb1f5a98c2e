/*
 * Checks or repairs one block device with the checker made for its file-system type. firstAid
 * first validates the caller and the device, then takes a per-process claim on the device name. It
 * reads the type with blkid and gets the command from firstAidCommand; for a repair of a mounted
 * device it takes the mounts down before running anything. Checker lines stream to onLine, and a
 * repair is followed by a read-only check whose status decides the outcome. Any mounts taken down
 * are put back before the combined report is returned.
 */
#include "us_orlent_Velmora_helper/FirstAid.h"

#include <cstring>
#include <mutex>
#include <set>
#include <unistd.h>

#include "platform/BlockDevices.h"
#include "platform/ToolTable.h"
#include "us_orlent_Velmora_helper/DiskInfo.h"
#include "us_orlent_Velmora_helper/ToolRunner.h"

namespace velmora::helper {

namespace {

// Strips spaces, tabs, CR and LF from both ends, and an all-blank string gives an empty one: "
// ext4\n" becomes "ext4" and "\n" becomes "".
std::string trimmed(const std::string& s) {
    auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// A path set in ToolTable wins; otherwise the tool is looked for in /usr/sbin, so "e2fsck" becomes
// "/usr/sbin/e2fsck".
std::string toolPath(const std::string& name) { return ToolTable::path(name).value_or("/usr/sbin/" + name); }

// Puts each put-back failure on its own line under one heading naming the device path.
std::string notMountedAgain(const std::string& path, const std::vector<std::string>& failures) {
    std::string text = "Couldn’t mount " + path + " again:";
    for (auto& f : failures) text += "\n" + f;
    return text;
}

// One run per device at a time: a second check or repair of the same device is refused.
class Claim {
public:
    // Registers the device name in a process-wide set under the shared mutex. ok_ is false when
    // the name was already there, meaning another Claim for the same device is still alive.
    explicit Claim(std::string device) : device_(std::move(device)) {
        std::lock_guard lock(mutex());
        ok_ = running().insert(device_).second;
    }
    // Only the claim that inserted the name removes it, so a refused second claim leaves the first
    // one's registration in place.
    ~Claim() {
        if (!ok_) return;
        std::lock_guard lock(mutex());
        running().erase(device_);
    }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    bool ok() const { return ok_; }

private:
    // Function-local statics are created on first use and shared by every Claim in the process.
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::set<std::string>& running() {
        static std::set<std::string> s;
        return s;
    }
    std::string device_;
    bool ok_ = false;
};

} // namespace

// Repair ignores `mounted`, because firstAid only repairs after the mounts are off. Only a
// read-only btrfs check of a mounted device adds --force; the other checkers get the same
// arguments either way. Unknown types, such as "ntfs", give an empty vector.
std::vector<std::string> firstAidCommand(const std::string& fsType, const std::string& devicePath, bool repair,
                                         bool mounted) {
    if (fsType == "ext2" || fsType == "ext3" || fsType == "ext4")
        return repair ? std::vector<std::string>{toolPath("e2fsck"), "-f", "-y", devicePath}
                      : std::vector<std::string>{toolPath("e2fsck"), "-f", "-n", devicePath};
    if (fsType == "btrfs") {
        if (repair) return {toolPath("btrfs"), "check", "--repair", devicePath};
        if (mounted) return {toolPath("btrfs"), "check", "--readonly", "--force", devicePath};
        return {toolPath("btrfs"), "check", "--readonly", devicePath};
    }
    if (fsType == "xfs")
        return repair ? std::vector<std::string>{toolPath("xfs_repair"), devicePath}
                      : std::vector<std::string>{toolPath("xfs_repair"), "-n", devicePath};
    if (fsType == "vfat" || fsType == "msdos")
        return repair ? std::vector<std::string>{toolPath("fsck.fat"), "-a", "-w", devicePath}
                      : std::vector<std::string>{toolPath("fsck.fat"), "-n", devicePath};
    return {};
}

OkMessage firstAid(const HelperConfig& config, const std::string& device, bool repair,
                   const std::function<void(const std::string& line)>& onLine) {
    // Checked first, so nothing is looked up or run by an unprivileged helper.
    if (getuid() != 0) return {false, "The helper isn’t running with the required privileges."};
    const auto roots = diskRoots(config);
    if (!blockdev::exists(device, roots)) return {false, "Invalid disk identifier."};
    if (repair && isStartupVolume(device, config))
        return {false, "The startup volume can’t be repaired while the system is running from it. Start the "
                       "computer from another system (a live USB stick) and repair it there."};
    const std::string path = "/dev/" + device;
    // Taken after the cheap refusals and held until return, so the device is released on every
    // exit path below.
    Claim claim(device);
    if (!claim.ok()) return {false, "First Aid is already running on " + path + "."};
    // Only the device's own mounts count here (withPartitions is false). This one flag decides
    // both btrfs's --force and whether a repair takes mounts down.
    const bool mounted = !mountsOf(device, false, config).empty();
    std::string type =
        trimmed(runWithTimeout(toolPath("blkid"), {"-p", "-o", "value", "-s", "TYPE", path}, std::chrono::seconds(30)));
    if (type.empty()) return {false, "First Aid can’t tell which file system " + path + " holds."};
    auto command = firstAidCommand(type, path, repair, mounted);
    if (command.empty()) return {false, "First Aid can’t check a “" + type + "” file system."};

    // A repair never runs on a mounted file system: it comes off first and goes back afterwards.
    TakenDown down;
    if (repair && mounted) {
        down = takeDownMounts(device, config, onLine);
        // A non-empty busy means one mount stayed on. takeDownMounts has already tried to mount
        // the others back, and any that did not come back are added to the refusal.
        if (!down.busy.empty()) {
            std::string refusal = path + " is in use at " + down.busy + " (" + std::strerror(down.error) +
                                  "), so it can’t be unmounted for the repair. Quit anything using files on it, "
                                  "then try again.";
            if (!down.notBack.empty()) refusal += "\n\n" + notMountedAgain(path, down.notBack);
            return {false, refusal};
        }
    }

    // Splits the command into the program and the rest as its arguments.
    auto run = [&](const std::vector<std::string>& cmd) {
        return runStreaming(cmd.front(), std::vector<std::string>(cmd.begin() + 1, cmd.end()), onLine);
    };
    auto first = run(command);
    std::string report = trimmed(first.output);
    bool ok = first.status == 0;
    // A status of −1 means the tool never started, so no check follows. Otherwise a read-only
    // check runs with mounted false, since the mounts are off. Its status replaces the repair's
    // own as ok, and its output is appended after a blank line.
    if (repair && first.status >= 0) {
        // A repair counts as done when a check afterwards finds nothing left to fix.
        auto check = run(firstAidCommand(type, path, false, false));
        std::string more = trimmed(check.output);
        if (!more.empty()) report += (report.empty() ? "" : "\n\n") + more;
        ok = check.status == 0;
    }
    // Non-empty only for a repair that took mounts down. They are put back whatever the check
    // found, and any put-back failure makes ok false.
    if (!down.mounts.empty()) {
        auto failures = putBackMounts(device, down.mounts, onLine);
        std::string outcome;
        if (failures.empty()) {
            outcome = "Mounted again at " + down.mounts.front().mountPoint + ".";
        } else {
            ok = false;
            outcome = notMountedAgain(path, failures);
        }
        report += (report.empty() ? "" : "\n\n") + outcome;
    }
    // Without any tool output or put-back note, a fixed sentence reports the outcome.
    if (!report.empty()) return {ok, report};
    return {ok, ok ? "First Aid completed — no problems found." : "First Aid reported problems."};
}

} // namespace velmora::helper
