#pragma once
#include <set>
#include <vector>

#include "Velmora/Core/ScanModels.h"
#include "Velmora/DiskModel/UsageNode.h"

namespace velmora {

// The usage tree of a Smart Scan result: a "Smart Scan" root over one node per group (palette
// colour by position), over one node per item, titled uniquely within its group.
UsageNode smartScanTree(const std::vector<ScanGroup>& groups);

// The chart's view of the ticks: the ticked share of a node's bytes, and a toggle of all of a
// node's items at once.
double selectedFraction(const UsageNode& node, const std::vector<ScanGroup>& groups, const std::set<Uuid>& ticked);
// The new tick set after a press on the node: all its items cleared when all are ticked, else all ticked.
std::set<Uuid> toggledSelection(const UsageNode& node, const std::set<Uuid>& ticked);

} // namespace velmora
