#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QColor>

#include "platform/Uuid.h"

namespace velmora {

// One node of a usage tree: a volume, a folder, a file or a made-up share. A plain value; the
// title is its identity among its siblings.
struct UsageNode {
    enum class Kind { volume, directory, file, package, synthetic, pool };

    std::string title;
    int64_t size = 0; // bytes; a negative size counts as 0 wherever sizes are used
    std::optional<QColor> color;
    std::optional<std::string> url; // file-system path of the item, absent for made-up shares
    Kind kind = Kind::synthetic;
    std::optional<std::string> detail;
    std::vector<UsageNode> children;
    bool childrenLoaded = true;
    std::set<Uuid> itemIDs;
    bool isPending = false;
    // Children left out of a summary (see `summary`): the node has them, this copy does not hold them.
    size_t omittedChildren = 0;

    using Path = std::vector<std::string>;

    const std::string& id() const { return title; }
    int64_t clampedSize() const { return size < 0 ? 0 : size; }
    // Free space: a synthetic share without a colour of its own. Sorts last and is never pooled.
    bool isFreeSpace() const { return kind == Kind::synthetic && !color; }
    bool hasChildren() const { return !children.empty() || omittedChildren > 0; }
    // This node without its children (only their count), for levels and rows that show the node
    // itself: copying a folder's summary costs nothing however large the tree under it is.
    UsageNode summary() const;
    // Whether `summary()` of `node` would equal this node, without making it.
    bool isSummaryOf(const UsageNode& node) const;

    struct Resolved {
        Path matched;          // the longest existing prefix of the path
        const UsageNode* node; // the node reached (this node for an empty prefix)
    };
    Resolved resolve(const Path& path) const;
    // The node at exactly this path, or null as soon as one title is missing.
    const UsageNode* find(const Path& path) const;
    UsageNode* find(const Path& path);
    // Replaces the children of the node at `path` (nothing happens when it is missing). Sizes stay.
    void setChildren(std::vector<UsageNode> newChildren, const Path& path, bool loaded);

    // The first child with this title.
    const UsageNode* child(const std::string& title) const;
    UsageNode* child(const std::string& title);

    bool operator==(const UsageNode&) const = default;
};

// The usage order: measured nodes by size (largest first), then pending nodes, then free space.
// Equal nodes compare equivalent; use it with a stable sort.
bool usageOrderBefore(const UsageNode& a, const UsageNode& b);
void sortByUsageOrder(std::vector<UsageNode>& nodes);

// Selection hooks a screen hands to charts and rows.
struct UsageSelection {
    std::function<double(const UsageNode&)> fraction; // 0 (nothing) … 1 (all) of the node selected
    std::function<void(const UsageNode&)> toggle;
};

} // namespace velmora
