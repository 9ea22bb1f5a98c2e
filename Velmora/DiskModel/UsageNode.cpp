/*
 * Implements UsageNode's tree operations: summaries that drop children but keep their count, child
 * lookup by title, path walks, subtree replacement and the usage ordering. Lookups compare titles
 * one by one and return the first match, so of two siblings with the same title only the first can
 * be reached.
 */
#include "Velmora/DiskModel/UsageNode.h"

#include <algorithm>

namespace velmora {

UsageNode UsageNode::summary() const {
    UsageNode s;
    s.title = title;
    s.size = size;
    s.color = color;
    s.url = url;
    s.kind = kind;
    s.detail = detail;
    s.childrenLoaded = childrenLoaded;
    s.itemIDs = itemIDs;
    s.isPending = isPending;
    // Adding the node's own omitted count preserves the total when a summary is summarised again;
    // 3 held children and 2 omitted give 5.
    s.omittedChildren = children.size() + omittedChildren;
    return s;
}

bool UsageNode::isSummaryOf(const UsageNode& n) const {
    return children.empty() && omittedChildren == n.children.size() + n.omittedChildren && size == n.size &&
           kind == n.kind && isPending == n.isPending && childrenLoaded == n.childrenLoaded && title == n.title &&
           color == n.color && url == n.url && detail == n.detail && itemIDs == n.itemIDs;
}

const UsageNode* UsageNode::child(const std::string& t) const {
    for (const auto& c : children)
        if (c.title == t) return &c;
    return nullptr;
}

UsageNode* UsageNode::child(const std::string& t) {
    for (auto& c : children)
        if (c.title == t) return &c;
    return nullptr;
}

UsageNode::Resolved UsageNode::resolve(const Path& path) const {
    // Starts at this node with an empty prefix, so an empty path or a missing first title resolves
    // to this node.
    Resolved r{{}, this};
    for (const auto& t : path) {
        const UsageNode* next = r.node->child(t);
        // Stops at the first missing title, so titles after it are ignored even if they would
        // match deeper.
        if (!next) break;
        r.matched.push_back(t);
        r.node = next;
    }
    return r;
}

const UsageNode* UsageNode::find(const Path& path) const {
    const UsageNode* n = this;
    for (const auto& t : path)
        if (!(n = n->child(t))) return nullptr;
    // An empty path returns this node itself.
    return n;
}

UsageNode* UsageNode::find(const Path& path) {
    return const_cast<UsageNode*>(static_cast<const UsageNode*>(this)->find(path));
}

void UsageNode::setChildren(std::vector<UsageNode> newChildren, const Path& path, bool loaded) {
    UsageNode* n = find(path);
    if (!n) return;
    n->children = std::move(newChildren);
    n->childrenLoaded = loaded;
}

static int usageTier(const UsageNode& n) {
    // Free space is tested first, so a pending free-space share still sorts last.
    if (n.isFreeSpace()) return 2;
    return n.isPending ? 1 : 0;
}

bool usageOrderBefore(const UsageNode& a, const UsageNode& b) {
    int ta = usageTier(a), tb = usageTier(b);
    if (ta != tb) return ta < tb;
    // Within a tier, nodes of equal clamped size compare equivalent, so only a stable sort keeps
    // their input order.
    return a.clampedSize() > b.clampedSize();
}

void sortByUsageOrder(std::vector<UsageNode>& nodes) { std::stable_sort(nodes.begin(), nodes.end(), usageOrderBefore); }

} // namespace velmora
