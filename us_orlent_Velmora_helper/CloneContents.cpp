/*
 * Copies a disk's contents volume by volume instead of block for block. cloneDiskContents checks
 * and claims both disks, takes the volumes cloneLayout reports, and mounts any unmounted ones
 * read-only so their use can be measured. It then checks that the used bytes fit, erases and
 * repartitions the destination with one GPT partition per volume, makes a matching file system on
 * each and mounts it. Each volume is copied with rsync, from a btrfs snapshot where one can be
 * taken, and optionally compared by a checksum dry run. A single Mounts object collects every
 * mount made along the way and undoes them all when the function returns by any path.
 */
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "Velmora/DiskModel/CloneVolumes.h"
#include "platform/Format.h"
#include "platform/Process.h"
#include "platform/ToolTable.h"
#include "us_orlent_Velmora_helper/CloneOps.h"
#include "us_orlent_Velmora_helper/CloneSnapshots.h"
#include "us_orlent_Velmora_helper/RestoreToolRunner.h"
#include "us_orlent_Velmora_helper/ToolRunner.h"

namespace velmora::helper {

namespace fs = std::filesystem;

namespace {
// Returned both inside the copy loop and after it, because by then the destination has already
// been repartitioned.
const std::string kCancelled = "Copying cancelled — the destination was erased and is incomplete.";
// GPT's "Linux file system data" type.
const std::string kLinuxData = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";

// Falls back to /usr/sbin/<name> when ToolTable has no entry; in this file only rsync is checked
// with isExecutableFile before it is run.
std::string tool(std::string_view name) { return ToolTable::path(name).value_or("/usr/sbin/" + std::string(name)); }
std::string inQuotes(const std::string& name) { return "“" + name + "”"; }

// Everything this operation mounts, unmounted again (and its folders removed) on every way out.
class Mounts {
public:
    // Reverse order takes the destination mounts, which are made last, off before the source
    // mounts. When a plain unmount fails, MNT_DETACH removes the mount from the tree at once even
    // while it is busy, so the rmdir that follows can still remove the folder.
    ~Mounts() {
        for (auto it = points_.rbegin(); it != points_.rend(); ++it) {
            if (umount2(it->c_str(), UMOUNT_NOFOLLOW) != 0) umount2(it->c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
            rmdir(it->c_str());
        }
        if (!base_.empty()) rmdir(base_.c_str());
    }
    // Mounts /dev/<device> on a fresh private folder; "" when it fails.
    std::string mount(const std::string& device, const std::string& fsType, bool readOnly) {
        // The base folder is made lazily on the first mount, so an operation that mounts nothing
        // leaves no folder behind and the destructor skips base_.
        if (base_.empty()) {
            char tmpl[] = "/run/velmora-clone-XXXXXX";
            if (!mkdtemp(tmpl)) return {};
            base_ = tmpl;
        }
        // Folders are numbered by the count of live mounts: the third successful mount lands in
        // base_/2. A failed attempt is not counted, so the next attempt reuses its number.
        std::string point = base_ + "/" + std::to_string(points_.size());
        if (mkdir(point.c_str(), 0700) != 0) return {};
        // Nothing on these mounts can act as a device, set ids or run as a program, whether the
        // mount is a source being read or a destination being filled.
        if (::mount(("/dev/" + device).c_str(), point.c_str(), fsType.c_str(),
                    MS_NOSUID | MS_NODEV | MS_NOEXEC | (readOnly ? MS_RDONLY : 0), nullptr) != 0) {
            // The folder is removed on failure, so points_ only ever lists folders that have a
            // live mount on them.
            rmdir(point.c_str());
            return {};
        }
        points_.push_back(point);
        return point;
    }

private:
    std::string base_;
    std::vector<std::string> points_;
};

// Partitions the destination with one GPT partition per volume: each gets its bytes in use and
// a share of the rest of the disk in proportion to its source partition.
OkMessage partition(const std::string& destination, int64_t destinationSize, const std::vector<CloneSource>& volumes) {
    // The 4 MiB held back is not given to any volume; it leaves room for the partition tables and
    // alignment.
    constexpr int64_t sector = 512, reserve = 4 << 20; // table, alignment
    const int64_t usable = destinationSize - reserve;
    int64_t used = 0, sizes = 0;
    for (const auto& v : volumes) {
        used = saturatingAdd(used, v.bytesInUse);
        sizes = saturatingAdd(sizes, std::max<int64_t>(v.size, 1));
    }
    const long double spare = std::max<int64_t>(usable - used, 0);
    std::string script = "label: gpt\n";
    for (size_t i = 0; i < volumes.size(); ++i) {
        const auto& v = volumes[i];
        std::string line = "type=" + kLinuxData;
        // The last volume gets no size=, so sfdisk gives it whatever is left of the disk after the
        // others.
        if (i + 1 < volumes.size()) {
            // Each volume gets its bytes in use plus its proportional share of the spare space.
            // Example: with 80 GiB spare and source sizes 60 GiB and 40 GiB, the first volume
            // receives its use plus 48 GiB.
            const int64_t bytes = v.bytesInUse + int64_t(spare * std::max<int64_t>(v.size, 1) / sizes);
            // The size is given in 512-byte sectors and rounded down to a multiple of 2048 sectors
            // (1 MiB), with 2048 as the minimum. Example: 5,000,000 bytes gives 9765 sectors,
            // which rounds down to 8192.
            line += ", size=" + std::to_string(std::max<int64_t>(bytes / sector / 2048 * 2048, 2048));
        }
        script += line + "\n";
    }
    ProcessOptions o;
    o.input = script;
    o.mergeStderr = true;
    o.timeout = std::chrono::minutes(2);
    // Both --wipe options clear old signatures from the disk and from the new partitions. Merged
    // stderr lets the last line of sfdisk's complaint be reported.
    auto r = runProcess(tool("sfdisk"),
                        {"--quiet", "--wipe", "always", "--wipe-partitions", "always", "/dev/" + destination}, o);
    if (!r.succeeded())
        return {false, "Couldn’t prepare the destination: " +
                           lastMeaningfulLine(r.out.empty() ? "sfdisk couldn’t run." : r.out)};
    // The kernel's own re-read can leave the new table unseen (loop devices); tell it each one.
    (void)runTool(tool("partx"), {"--update", "/dev/" + destination}, std::chrono::minutes(1));
    // A failure of partx is ignored here; newPartitions is what confirms that the partitions
    // appeared.
    return {true, {}};
}

// The destination's new partitions, once the kernel shows them all.
std::vector<DiskPartition> newPartitions(const std::string& destination, size_t count) {
    std::vector<DiskPartition> parts;
    // Polls up to 100 times at 50 ms, about 5 seconds, counting only partitions whose /dev node
    // exists. It returns empty unless exactly `count` show up, and the caller pairs parts[i] with
    // volumes[i].
    for (int tries = 0; tries < 100; ++tries) {
        parts.clear();
        std::error_code ec;
        for (auto& p : diskPartitions(destination))
            if (p.device != destination && fs::exists("/dev/" + p.device, ec)) parts.push_back(p);
        if (parts.size() == count) return parts;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
}

// btrfs labels may be up to 255 bytes and are forced with -f. Every other type runs mkfs.<type>
// with -F, and its label is cut to its first 16 bytes.
OkMessage makeFileSystem(const DiskPartition& part, const CloneSource& v) {
    std::vector<std::string> args;
    std::string program;
    if (v.fsType == "btrfs") {
        program = tool("mkfs.btrfs");
        args = {"-q", "-f", "-L", v.name.substr(0, 255), "/dev/" + part.device};
    } else {
        program = tool("mkfs." + v.fsType);
        args = {"-q", "-F", "-L", v.name.substr(0, 16), "/dev/" + part.device};
    }
    auto r = runTool(program, args, std::chrono::minutes(30));
    if (!r.ok) return {false, "Couldn’t prepare the destination: " + lastMeaningfulLine(r.message)};
    return {true, {}};
}

// The check pass adds -c so files are compared by checksum, and a dry run with itemized changes
// prints one line per file that differs. The copy pass reports whole-transfer progress, and
// --no-inc-recursive makes rsync scan everything before copying.
std::vector<std::string> copyArguments(const std::string& from, const std::string& to, bool check) {
    // One file system: a live system volume has /proc, /sys and other volumes mounted inside it.
    std::vector<std::string> a{check ? "-aHAXc" : "-aHAX", "--numeric-ids", "--one-file-system"};
    if (check)
        a.insert(a.end(), {"--dry-run", "--itemize-changes"});
    else
        a.insert(a.end(), {"--info=progress2", "--no-inc-recursive"});
    // Snapshots this copy (or an earlier one) made never travel.
    a.push_back("--exclude=/" + std::string(kCloneSnapshotPrefix) + "*");
    // The trailing "/" copies the contents of `from` into `to`, not the folder `from` itself.
    a.push_back(from + "/");
    a.push_back(to + "/");
    return a;
}

// Example: {"a","b"} with ", " gives "a, b"; an empty list gives "".
std::string joined(const std::vector<std::string>& items, const std::string& sep) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) out += (i ? sep : "") + items[i];
    return out;
}
} // namespace

OkMessage cloneDiskContents(const HelperConfig& config, const std::string& source, const std::string& destination,
                            bool verify, const FlashControl& control) {
    if (auto refusal = refuseClone(config, source, destination)) return *refusal;
    // The claim is held until the function returns, so repartitioning and copying run with both
    // disks reserved.
    DiskClaim claim({source, destination});
    if (!claim.ok()) return {false, kDiskBusyText};
    const std::string copier = tool("rsync");
    if (!isExecutableFile(copier)) return {false, copier + " is missing, so the contents can’t be copied."};

    auto layout = cloneLayout(source);
    std::vector<CloneSource> volumes = layout.volumes;
    std::stable_sort(volumes.begin(), volumes.end(), [](const CloneSource& a, const CloneSource& b) {
        if (a.isSystemGroup != b.isSystemGroup) return a.isSystemGroup;
        return a.device < b.device;
    });
    if (volumes.empty())
        return {false, "There are no ext4 or btrfs volumes on /dev/" + source +
                           ". A drive formatted any other way can only be copied block for block, and that needs a "
                           "destination at least as large as the source."};
    // Identity is taken before anything is written and compared again after unmounting, just
    // before the destination is erased.
    const DiskIdentity target = diskIdentity(destination);
    const int64_t destinationSize = target.size;
    if (destinationSize < 1) return {false, "Couldn’t read the destination’s size."};

    Mounts mounts;
    // Volumes not mounted now are read from a read-only mount of our own (nothing changes them,
    // so they need no snapshot); their real use can then be measured.
    std::vector<bool> ownMount(volumes.size(), false);
    // Volumes that are already mounted keep their mount point and their bytesInUse from the
    // layout. Only volumes mounted here are measured, and they fall back to their full size when
    // measuring fails.
    for (size_t i = 0; i < volumes.size(); ++i) {
        auto& v = volumes[i];
        if (!v.mountPoint.empty()) continue;
        v.mountPoint = mounts.mount(v.device, v.fsType, true);
        if (v.mountPoint.empty()) return {false, "Couldn’t mount " + inQuotes(v.name) + " to read it."};
        ownMount[i] = true;
        v.bytesInUse = usedBytesAt(v.mountPoint).value_or(v.size);
    }
    int64_t used = 0;
    for (const auto& v : volumes) used = saturatingAdd(used, v.bytesInUse);
    // The size check counts only bytes in use, not partition sizes, so a smaller destination can
    // pass.
    const int64_t needed = cloneBytesNeeded(used);
    if (destinationSize < needed)
        return {false, format::bytes(used) + " in use on the source needs about " + format::bytes(needed) +
                           " to land safely, and this destination holds " + format::bytes(destinationSize) + "."};

    if (auto r = unmountDisk(destination, config); !r.ok) return r;
    // Still the disk that was checked: one swapped in meanwhile under the same name is not erased.
    if (diskIdentity(destination) != target)
        return {false, "Refused: /dev/" + destination + " changed while it was checked."};
    // From this step on the destination is erased, so any later failure leaves it incomplete.
    if (auto r = partition(destination, destinationSize, volumes); !r.ok) return r;
    auto parts = newPartitions(destination, volumes.size());
    if (parts.size() != volumes.size())
        return {false, "The destination was partitioned but its new partitions didn’t come back."};

    // Every destination volume is made and mounted before any copying starts, so a failure here
    // happens before time is spent on copying.
    std::vector<std::string> targets;
    for (size_t i = 0; i < volumes.size(); ++i) {
        if (auto r = makeFileSystem(parts[i], volumes[i]); !r.ok) return r;
        std::string target = mounts.mount(parts[i].device, volumes[i].fsType, false);
        if (target.empty()) return {false, "The destination was erased but its new volume didn’t come back."};
        targets.push_back(target);
    }

    std::vector<std::string> copied, warnings;
    const int count = int(volumes.size());
    for (int i = 0; i < count; ++i) {
        const auto& v = volumes[size_t(i)];
        if (control.isCancelled()) return {false, kCancelled};
        std::optional<std::string> snapshot;
        // The system-group check comes first, so such a volume is copied live without even trying
        // a snapshot. A volume mounted here is read-only and skips the snapshot as well.
        if (v.isSystemGroup) {
            warnings.push_back(inQuotes(v.name) +
                               " is a running system, so it was copied live. Files written while it copied may have "
                               "landed half-copied.");
        } else if (!ownMount[size_t(i)]) {
            auto s = createCloneSnapshot(v.mountPoint);
            snapshot = s.path;
            if (!snapshot)
                warnings.push_back(inQuotes(v.name) +
                                   " was copied live — the system wouldn’t take a snapshot of it first (" + s.reason +
                                   "), so anything written to it during the copy may have landed half-copied.");
        }
        const std::string from = snapshot.value_or(v.mountPoint);
        // The volume's index and the total count are passed along with the control.
        auto run = runRestore(copier, copyArguments(from, targets[size_t(i)], false), i, count, control);
        if (run.ok && verify && !control.isCancelled()) {
            // The check pass shares the same cancel flag, so a cancel still stops it, but its
            // second member is left empty.
            FlashControl quiet{control.cancelled, {}};
            auto check = runRestore(copier, copyArguments(from, targets[size_t(i)], true), i, count, quiet);
            // Because the check is a dry run with itemized changes, any meaningful output line
            // means some file differs, even though rsync itself succeeded.
            if (check.ok && !lastMeaningfulLine(check.output).empty())
                run = {false, "the copy doesn’t match the source"};
            else if (!check.ok)
                run = check;
        }
        // The snapshot is deleted before the result is checked, so a failed copy leaves no
        // snapshot behind.
        if (snapshot) deleteCloneSnapshot(*snapshot);
        if (!run.ok) {
            // Cancelling makes rsync fail; that failure is reported as a cancel rather than as a
            // copy error.
            if (control.isCancelled()) return {false, kCancelled};
            return {false, "Copying " + inQuotes(v.name) + " failed: " + lastMeaningfulLine(run.output)};
        }
        copied.push_back(v.name);
        if (v.isEncrypted)
            warnings.push_back(inQuotes(v.name) +
                               " is encrypted on the source; the copy is not. Encrypt its partition (LUKS) to protect "
                               "the copy.");
    }
    // A cancel that came while the last volume finished still counts.
    if (control.isCancelled()) return {false, kCancelled};

    // Example: a single volume gives "Copied “Home” to the destination."; three give "Copied 3
    // volumes to the destination: a, b, c.", with any warnings appended after it.
    std::string summary = copied.size() == 1 ? "Copied " + inQuotes(copied.front()) + " to the destination."
                                             : "Copied " + std::to_string(copied.size()) +
                                                   " volumes to the destination: " + joined(copied, ", ") + ".";
    if (!warnings.empty()) summary += " " + joined(warnings, " ");
    return {true, summary};
}

} // namespace velmora::helper
