/*
 * Turns Smart Scan groups into a three-level usage tree for the chart, and maps chart presses back
 * onto the tick set. Group and item nodes carry the IDs of the scan items under them. That is how
 * selectedFraction and toggledSelection link a chart node to its items. The root's IDs are never
 * filled here, so the root reads as 0 and a press on it returns the ticks unchanged.
 */
#include "Velmora/Scan/SmartScanChart.h"

#include <map>

#include "Velmora/DiskModel/UsageLevel.h"
#include "platform/Places.h"

namespace velmora {

UsageNode smartScanTree(const std::vector<ScanGroup>& groups) {
    UsageNode root;
    root.title = "Smart Scan";
    root.kind = UsageNode::Kind::volume;
    // The root's size comes from scanGroupsTotalSize, while each group's size is summed from its
    // own items below.
    root.size = scanGroupsTotalSize(groups);
    const auto& palette = chartPalette();
    for (size_t gi = 0; gi < groups.size(); ++gi) {
        const ScanGroup& g = groups[gi];
        UsageNode group;
        group.title = g.title;
        group.kind = UsageNode::Kind::synthetic;
        // Colour is picked by position. With a 6-colour palette, the seventh group reuses the
        // first colour.
        group.color = palette[gi % palette.size()];
        // Example: 1 item gives "1 item", and 4 give "4 items".
        group.detail = std::to_string(g.items.size()) + " item" + (g.items.size() == 1 ? "" : "s");
        std::set<std::string> used;
        int64_t total = 0;
        for (auto& item : g.items) {
            std::string name = places::lastComponent(item.path);
            // A repeated file name gets its parent folder's name, e.g. "cache — Foo". If that
            // title is taken too, it becomes "cache (2)", then "cache (3)", counting up until the
            // title is free.
            std::string title = name;
            if (used.count(title)) title = name + " \u2014 " + places::lastComponent(places::parentPath(item.path));
            for (int k = 2; used.count(title); ++k) title = name + " (" + std::to_string(k) + ")";
            used.insert(title);
            UsageNode node;
            node.title = title;
            node.size = item.size;
            node.url = item.path;
            node.kind = UsageNode::Kind::file;
            // An empty item detail leaves the node's default detail in place.
            if (!item.detail.empty()) node.detail = item.detail;
            node.itemIDs = {item.id};
            group.itemIDs.insert(item.id);
            group.children.push_back(std::move(node));
            total += item.size;
        }
        group.size = total;
        root.children.push_back(std::move(group));
    }
    return root;
}

double selectedFraction(const UsageNode& node, const std::vector<ScanGroup>& groups, const std::set<Uuid>& ticked) {
    // Nodes without item IDs read as 0.
    if (node.itemIDs.empty()) return 0;
    std::map<Uuid, int64_t> sizes;
    // Sizes come from the groups, not from the node, so IDs no longer in any group are left out of
    // both totals. Example: items of 300 and 100 bytes with only the 100 ticked give 0.25.
    for (auto& i : scanGroupsItems(groups)) sizes[i.id] = i.size;
    int64_t total = 0, picked = 0;
    for (auto& id : node.itemIDs) {
        auto it = sizes.find(id);
        if (it == sizes.end()) continue;
        total += it->second;
        if (ticked.count(id)) picked += it->second;
    }
    // When the total is under 1 byte, because the items are empty or absent, the result is 0 and
    // no division happens.
    return total < 1 ? 0 : double(picked) / double(total);
}

std::set<Uuid> toggledSelection(const UsageNode& node, const std::set<Uuid>& ticked) {
    if (node.itemIDs.empty()) return ticked;
    // IDs of the node that are absent from the groups still count here. Example: with 2 of 3
    // ticked, a press ticks all 3, and a second press clears all 3.
    bool all = std::all_of(node.itemIDs.begin(), node.itemIDs.end(), [&](auto& id) { return ticked.count(id) > 0; });
    std::set<Uuid> next = ticked;
    for (auto& id : node.itemIDs) {
        if (all)
            next.erase(id);
        else
            next.insert(id);
    }
    return next;
}

} // namespace velmora
