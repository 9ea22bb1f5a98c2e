/*
 * Keeps a usage tree built from a scan session's groups and lets a browser show it. The browser
 * reads the tree and its path through lambdas over this object's own members, and it ticks items
 * through selection hooks that read and write the session's selection. Every change to the
 * session's groups or selection rebuilds the tree and refreshes the browser.
 */
#include "Velmora/UsageScreens/SmartScanUsage.h"

#include "Velmora/Scan/SmartScanChart.h"

namespace velmora {

// The browser is built with 340 nominal cells and at most 10 visible slices.
SmartScanUsage::SmartScanUsage(QObject* parent) : QObject(parent), browser_(340, 10) {
    browser_.setTree([this]() -> const UsageNode* { return &tree_; }, [this] { return path_; },
                     [this](UsageNode::Path p) { path_ = std::move(p); });
    browser_.setSelection(hooks());
    rebuild();
}

UsageSelection SmartScanUsage::hooks() {
    UsageSelection s;
    s.fraction = [this](const UsageNode& n) {
        // With no session every node reads as unticked.
        return session_ ? selectedFraction(n, session_->groups(), session_->selected()) : 0.0;
    };
    s.toggle = [this](const UsageNode& n) {
        // Nodes without items are skipped, so toggling a group header with no items changes
        // nothing.
        if (session_ && !n.itemIDs.empty()) session_->setSelected(toggledSelection(n, session_->selected()));
    };
    return s;
}

void SmartScanUsage::setSession(QObject* s) {
    auto* session = qobject_cast<ScanSession*>(s);
    if (session == session_) return;
    // Only this object's connections to the old session are dropped.
    if (session_) disconnect(session_, nullptr, this, nullptr);
    session_ = session;
    if (session_) {
        connect(session_, &ScanSession::groupsChanged, this, &SmartScanUsage::rebuild);
        connect(session_, &ScanSession::selectionChanged, this, &SmartScanUsage::rebuild);
    }
    rebuild();
    emit sessionChanged();
}

void SmartScanUsage::rebuild() {
    tree_ = smartScanTree(session_ ? session_->groups() : std::vector<ScanGroup>{});
    browser_.refresh();
}

} // namespace velmora
