#include "Velmora/DiskModel/DiskEnumerator.h"
#include "Velmora/DiskModel/DiskHardware.h"

#include <algorithm>
#include <blkid/blkid.h>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <libmount/libmount.h>
#include <memory>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <QSocketNotifier>

#include "platform/FileOps.h"
#include "platform/Places.h"

namespace velmora {

namespace {

struct MountEntry {
    uint64_t id = 0;
    dev_t devno = 0;
    std::string source, target, root, fsType;
    std::string subvolume; // btrfs: the subvolume the mount shows ("/@"), else empty
};

std::vector<MountEntry> readMountTable() {
    std::vector<MountEntry> out;
    std::unique_ptr<libmnt_table, void (*)(libmnt_table*)> table(mnt_new_table_from_file("/proc/self/mountinfo"),
                                                                 mnt_unref_table);
    if (!table) return out;
    std::unique_ptr<libmnt_iter, void (*)(libmnt_iter*)> it(mnt_new_iter(MNT_ITER_FORWARD), mnt_free_iter);
    libmnt_fs* fs = nullptr;
    auto str = [](const char* s) { return s ? std::string(s) : std::string(); };
    while (mnt_table_next_fs(table.get(), it.get(), &fs) == 0) {
        MountEntry e;
        e.id = uint64_t(mnt_fs_get_id(fs));
        e.source = str(mnt_fs_get_source(fs));
        e.target = str(mnt_fs_get_target(fs));
        e.root = str(mnt_fs_get_root(fs));
        e.fsType = str(mnt_fs_get_fstype(fs));
        e.devno = mnt_fs_get_devno(fs);
        char* value = nullptr;
        size_t size = 0;
        if (e.fsType == "btrfs" && mnt_fs_get_option(fs, "subvol", &value, &size) == 0 && value)
            e.subvolume.assign(value, size);
        out.push_back(std::move(e));
    }
    return out;
}

// The mount that holds `path`: by the mount id the kernel reports for it.
std::optional<MountEntry> mountHolding(const std::string& path, const std::vector<MountEntry>& table) {
    struct statx stx;
    if (statx(AT_FDCWD, path.c_str(), AT_NO_AUTOMOUNT, STATX_MNT_ID, &stx) != 0 || !(stx.stx_mask & STATX_MNT_ID))
        return std::nullopt;
    for (const auto& e : table)
        if (e.id == stx.stx_mnt_id) return e;
    return std::nullopt;
}

std::string realPath(const std::string& p) {
    char buf[PATH_MAX];
    return realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

// The kernel's name of a block device number ("sda1", "dm-0", "loop3"), when sysfs knows it.
std::optional<std::string> kernelName(dev_t dev) {
    std::string sys = realPath("/sys/dev/block/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev)));
    if (sys.empty()) return std::nullopt;
    return places::lastComponent(sys);
}

// The block device a mount comes from, by its kernel name: the source may be a link to it
// (/dev/mapper/…, /dev/disk/by-uuid/…); a source /dev lacks ("/dev/root") falls back to the device
// number the mount table gives. None for file systems without a device (network, tmpfs, overlay).
std::optional<std::string> deviceName(const MountEntry& e) {
    struct stat st;
    if (!e.source.empty() && e.source[0] == '/' && stat(e.source.c_str(), &st) == 0)
        return S_ISBLK(st.st_mode) ? kernelName(st.st_rdev) : std::nullopt;
    if (e.source.rfind("/dev/", 0) == 0 && major(e.devno) != 0) return kernelName(e.devno);
    return std::nullopt;
}

// The whole file system rather than a bind mount of a folder inside it; on btrfs, a whole subvolume.
bool isWholeFileSystem(const MountEntry& e) { return e.root == "/" || (!e.subvolume.empty() && e.root == e.subvolume); }

// udev writes "\x20" for a space in its link names.
std::string unescapeUdev(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' && isxdigit(s[i + 2]) && isxdigit(s[i + 3])) {
            out += char(std::stoi(s.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The label of a block device given by its kernel name.
std::optional<std::string> labelOfDevice(const std::string& kernelName) {
    if (DIR* d = opendir("/dev/disk/by-label")) {
        std::optional<std::string> found;
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n == "." || n == "..") continue;
            if (places::lastComponent(realPath("/dev/disk/by-label/" + n)) == kernelName) {
                found = unescapeUdev(n);
                break;
            }
        }
        closedir(d);
        if (found) return found;
    }
    // No udev link: ask the file system itself (needs read access to the device).
    blkid_probe pr = blkid_new_probe_from_filename(("/dev/" + kernelName).c_str());
    if (!pr) return std::nullopt;
    std::optional<std::string> label;
    blkid_probe_enable_superblocks(pr, 1);
    blkid_probe_set_superblocks_flags(pr, BLKID_SUBLKS_LABEL);
    const char* value = nullptr;
    if (blkid_do_safeprobe(pr) == 0 && blkid_probe_lookup_value(pr, "LABEL", &value, nullptr) == 0 && value && *value)
        label = value;
    blkid_free_probe(pr);
    return label;
}

// Internal unless the disk is removable, on USB or FireWire, or virtual (loop, ram) with nothing below it.
bool isInternalDevice(const std::string& kernelName, int depth = 0) {
    if (kernelName.empty() || depth > 8) return false;
    std::string sys = realPath("/sys/class/block/" + kernelName);
    if (sys.empty()) return false;
    if (sys.find("/virtual/") != std::string::npos) {
        DIR* d = opendir((sys + "/slaves").c_str());
        if (!d) return false;
        std::string slave;
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') {
                slave = e->d_name;
                break;
            }
        closedir(d);
        return !slave.empty() && isInternalDevice(slave, depth + 1);
    }
    if (sys.find("/usb") != std::string::npos || sys.find("/firewire") != std::string::npos) return false;
    std::string disk = access((sys + "/partition").c_str(), F_OK) == 0 ? places::parentPath(sys) : sys;
    auto removable = fileops::readFile(disk + "/removable");
    return !(removable && !removable->empty() && (*removable)[0] == '1');
}

bool isHiddenMountPoint(const std::string& target) {
    if (target.rfind("/run/media/", 0) == 0) return false;
    static const char* const hidden[] = {"/proc", "/sys", "/dev", "/run", "/boot", "/efi", "/snap"};
    for (const char* h : hidden) {
        size_t n = strlen(h);
        if (target.compare(0, n, h) == 0 && (target.size() == n || target[n] == '/')) return true;
    }
    return false;
}

} // namespace

// Here rather than beside the sysfs reading, which stays free of Qt for the helper.
std::optional<DiskHardware> DiskHardware::probe(const std::string& path, const DriveProbeRoots& roots) {
    auto device = mountedDeviceName(path);
    if (!device) return std::nullopt;
    return ofDevice(*device, roots);
}

std::optional<std::string> mountedDeviceName(const std::string& path) {
    auto m = mountHolding(path, readMountTable());
    return m ? deviceName(*m) : std::nullopt;
}

std::optional<std::string> volumeName(const std::string& path) {
    auto m = mountHolding(path, readMountTable());
    auto id = m ? deviceName(*m) : std::nullopt;
    return id ? labelOfDevice(*id) : std::nullopt;
}

bool naturalNameLess(const std::string& a, const std::string& b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        bool da = isdigit(static_cast<unsigned char>(a[i])), db = isdigit(static_cast<unsigned char>(b[j]));
        if (da && db) {
            size_t ei = i, ej = j;
            while (ei < a.size() && isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
            while (ej < b.size() && isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
            std::string na = a.substr(i, ei - i), nb = b.substr(j, ej - j);
            na.erase(0, std::min(na.find_first_not_of('0'), na.size()));
            nb.erase(0, std::min(nb.find_first_not_of('0'), nb.size()));
            if (na.size() != nb.size()) return na.size() < nb.size();
            if (na != nb) return na < nb;
            i = ei;
            j = ej;
            continue;
        }
        int ca = tolower(static_cast<unsigned char>(a[i])), cb = tolower(static_cast<unsigned char>(b[j]));
        if (ca != cb) return ca < cb;
        ++i;
        ++j;
    }
    return a.size() - i < b.size() - j;
}

std::vector<DiskVolume> listMountedVolumes() {
    std::vector<DiskVolume> out;
    for (const auto& e : readMountTable()) {
        auto id = deviceName(e);
        if (!id) continue; // not local: no device node (network, proc, tmpfs, overlay)
        // Browsable: the whole file system (not a bind mount of part of it), outside the system's own trees.
        if (!isWholeFileSystem(e) || isHiddenMountPoint(e.target)) continue;
        if (std::any_of(out.begin(), out.end(), [&](const DiskVolume& v) { return v.id == *id; })) continue;
        DiskVolume v;
        v.id = *id;
        v.mountPoint = e.target;
        v.isBoot = e.target == "/";
        auto label = labelOfDevice(*id);
        std::string last = places::lastComponent(e.target);
        v.name = label ? *label : (last.empty() ? e.target : last);
        v.isInternal = isInternalDevice(*id);
        out.push_back(std::move(v));
    }
    std::stable_sort(out.begin(), out.end(), [](const DiskVolume& a, const DiskVolume& b) {
        if (a.isBoot != b.isBoot) return a.isBoot;
        return naturalNameLess(a.name, b.name);
    });
    return out;
}

VolumeWatcher::VolumeWatcher(QObject* parent) : QObject(parent) { setVolumes(listMountedVolumes()); }

VolumeWatcher::~VolumeWatcher() {
    delete notifier_; // before its descriptor is closed
    if (mountTableFd_ >= 0) close(mountTableFd_);
}

void VolumeWatcher::setVolumes(std::vector<DiskVolume> v) {
    if (v == volumes_) return;
    volumes_ = std::move(v);
    emit volumesChanged();
}

void VolumeWatcher::start() {
    if (notifier_) return;
    // The kernel flags the mount table as exceptional (POLLPRI) whenever a mount comes or goes.
    mountTableFd_ = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (mountTableFd_ >= 0) {
        notifier_ = new QSocketNotifier(mountTableFd_, QSocketNotifier::Exception, this);
        connect(notifier_, &QSocketNotifier::activated, this, &VolumeWatcher::reload);
    }
    reload();
}

void VolumeWatcher::reload() { setVolumes(listMountedVolumes()); }

} // namespace velmora
