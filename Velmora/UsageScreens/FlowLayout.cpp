/*
 * Places the visible children in wrapping rows at their implicit sizes. Spacing changes, added or
 * removed children, a child's implicit size or visibility, and width changes only call polish().
 * Placing therefore runs once per frame in updatePolish, through charts::flowPlace and
 * charts::flowSize, which then also sets this item's implicit size.
 */
#include "Velmora/UsageScreens/FlowLayout.h"

#include <algorithm>
#include <limits>

#include "Velmora/UsageScreens/ChartGeometry.h"

namespace velmora {

FlowLayout::FlowLayout(QQuickItem* parent) : QQuickItem(parent) {}

void FlowLayout::setSpacing(qreal s) {
    if (spacing_ == s) return;
    spacing_ = s;
    emit spacingChanged();
    polish();
}

void FlowLayout::setLineSpacing(qreal s) {
    if (lineSpacing_ == s) return;
    lineSpacing_ = s;
    emit spacingChanged();
    polish();
}

QList<QQuickItem*> FlowLayout::laidOut() const {
    QList<QQuickItem*> out;
    // A Repeater is a child too, but it has no place of its own.
    for (QQuickItem* c : childItems())
        if (c->isVisible() && !c->inherits("QQuickRepeater")) out << c;
    return out;
}

void FlowLayout::itemChange(ItemChange change, const ItemChangeData& data) {
    QQuickItem::itemChange(change, data);
    if (change == ItemChildAddedChange) {
        QQuickItem* c = data.item;
        // Any child's new implicit size or visibility moves every child after it, so each of these
        // schedules a full re-layout.
        connect(c, &QQuickItem::implicitWidthChanged, this, &QQuickItem::polish);
        connect(c, &QQuickItem::implicitHeightChanged, this, &QQuickItem::polish);
        connect(c, &QQuickItem::visibleChanged, this, &QQuickItem::polish);
        polish();
    } else if (change == ItemChildRemovedChange) {
        // Drops every connection from the leaving child to this item, including the three made
        // when it was added.
        disconnect(data.item, nullptr, this, nullptr);
        polish();
    }
}

void FlowLayout::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
    QQuickItem::geometryChange(newGeometry, oldGeometry);
    // Only width decides where lines break; a height change alone moves nothing.
    if (newGeometry.width() != oldGeometry.width()) polish();
}

void FlowLayout::updatePolish() {
    const QList<QQuickItem*> items = laidOut();
    std::vector<charts::Size> sizes;
    sizes.reserve(size_t(items.size()));
    for (QQuickItem* c : items) sizes.push_back({c->implicitWidth(), c->implicitHeight()});
    // With no width yet, everything goes on one line, since nothing can cross an infinite edge.
    const double w = width() > 0 ? width() : std::numeric_limits<double>::infinity();
    const auto places = charts::flowPlace(sizes, 0, 0, w, spacing_, lineSpacing_);
    for (qsizetype i = 0; i < items.size(); ++i) {
        items[i]->setPosition(QPointF(places[size_t(i)].x, places[size_t(i)].y));
        // Children are set to their implicit size, so a size set on a child is overwritten on each
        // pass.
        items[i]->setSize(QSizeF(sizes[size_t(i)].width, sizes[size_t(i)].height));
    }
    const auto fit = charts::flowSize(sizes, w, spacing_, lineSpacing_);
    setImplicitHeight(fit.height);
    // It can wrap down to its widest child.
    double widest = 0;
    for (const auto& s : sizes) widest = std::max(widest, s.width);
    setImplicitWidth(widest);
}

} // namespace velmora
