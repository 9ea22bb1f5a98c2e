#pragma once
#include <optional>
#include <string>
#include <vector>

#include <QObject>

class QSocketNotifier;

namespace velmora {

// A mounted local volume.
struct DiskVolume {
    std::string id;   // kernel name of the device, without "/dev/" (vda, sdb1, loop3)
    std::string name; // the file-system label, else the mount point's last component
    std::string mountPoint;
    bool isBoot = false; // mounted at "/"
    bool isInternal = false;
    bool operator==(const DiskVolume&) const = default;
};

// Local, browsable volumes from the mount table: the boot volume first, then by name in natural
// order ("Disk 2" before "Disk 10"). Never fails; an empty list is a valid answer.
std::vector<DiskVolume> listMountedVolumes();
// The device of the file system holding `path`, without "/dev/"; none for file systems without
// a device node or when it cannot be told.
std::optional<std::string> mountedDeviceName(const std::string& path);
// The label of the file system holding `path`, when it has one.
std::optional<std::string> volumeName(const std::string& path);
// Finder-like name order: case-insensitive, runs of digits by numeric value.
bool naturalNameLess(const std::string& a, const std::string& b);

// Keeps the list of mounted volumes current: it reloads whenever the mount table changes.
class VolumeWatcher : public QObject {
    Q_OBJECT
    Q_PROPERTY(std::vector<velmora::DiskVolume> volumes READ volumes NOTIFY volumesChanged)

public:
    explicit VolumeWatcher(QObject* parent = nullptr);
    ~VolumeWatcher() override;
    const std::vector<DiskVolume>& volumes() const { return volumes_; }
    bool isWatching() const { return notifier_ != nullptr; }
    // Begins watching the mount table; a second call does nothing.
    void start();
    void reload();

signals:
    void volumesChanged();

private:
    void setVolumes(std::vector<DiskVolume> v);
    std::vector<DiskVolume> volumes_;
    int mountTableFd_ = -1;
    QSocketNotifier* notifier_ = nullptr;
};

} // namespace velmora
