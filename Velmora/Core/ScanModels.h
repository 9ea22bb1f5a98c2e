#pragma once
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/Cancellation.h"
#include "platform/Uuid.h"

namespace velmora {

// How safe it is to remove an item; ordered by raw value.
enum class RiskLevel : int { safe = 0, caution = 1, sensitive = 2, unproven = 3 };

inline bool operator<(RiskLevel a, RiskLevel b) { return int(a) < int(b); }
inline bool operator<=(RiskLevel a, RiskLevel b) { return int(a) <= int(b); }
inline bool operator>(RiskLevel a, RiskLevel b) { return int(a) > int(b); }
inline bool operator>=(RiskLevel a, RiskLevel b) { return int(a) >= int(b); }

std::optional<RiskLevel> riskLevelFromRaw(int raw);
// The label shown on a result row: none for safe, "Review", "Sensitive", "Unproven".
std::optional<std::string> riskLabel(RiskLevel level);

// What a cleaner pre-ticks after a scan.
enum class PreSelection { none, safe, all, exceptSensitive };
// The highest risk ticked by default, or none when nothing is ticked.
std::optional<RiskLevel> defaultTickCeiling(PreSelection selection);
bool isTickedByDefault(RiskLevel risk, PreSelection selection);

struct ScanItem {
    Uuid id = Uuid::create();
    std::string path;
    int64_t size = 0;
    RiskLevel risk = RiskLevel::safe;
    std::string detail;
    bool operator==(const ScanItem&) const = default;
};

struct ScanGroup {
    Uuid id = Uuid::create();
    std::string title;
    std::string systemImage;
    std::vector<ScanItem> items;
};

int64_t scanGroupsTotalSize(const std::vector<ScanGroup>& groups);
std::vector<ScanItem> scanGroupsItems(const std::vector<ScanGroup>& groups);

// The phase of a scan-review-clean flow.
struct ScanPhase {
    struct Idle {
        bool operator==(const Idle&) const = default;
    };
    struct Scanning {
        std::string status;
        bool operator==(const Scanning&) const = default;
    };
    struct Results {
        bool operator==(const Results&) const = default;
    };
    struct Cleaning {
        bool operator==(const Cleaning&) const = default;
    };
    struct Done {
        int64_t freed = 0;
        int failed = 0;
        bool operator==(const Done&) const = default;
    };
    std::variant<Idle, Scanning, Results, Cleaning, Done> value{Idle{}};
    bool operator==(const ScanPhase&) const = default;
};

// Live counters of the running scan, shared by the whole process.
class ScanPulse {
public:
    static ScanPulse& shared();
    struct Snapshot {
        int64_t files = 0;
        int64_t bytes = 0;
        std::string location;
    };
    void add(int64_t files, int64_t bytes);
    void setLocation(std::string location);
    void reset();
    Snapshot read() const;

private:
    mutable std::mutex lock_;
    Snapshot s_;
};

// Bytes the item occupies on disk (allocated blocks), 0 when nothing is there. Folders are walked
// whole without following links; a file with several names is counted under each. Honours the
// thread's current cancellation token, checked every 512 entries.
int64_t allocatedSize(const std::string& path);
// The folder's direct children as full paths, in file-system order; an unreadable folder gives none.
std::vector<std::string> directoryChildren(const std::string& folder, bool includeHidden);
// One item per broken symbolic link directly inside the given folders.
std::vector<ScanItem> brokenSymlinks(const std::vector<std::string>& folders);

} // namespace velmora
