#pragma once
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

namespace velmora {

// Lines its visible children up left to right at their implicit sizes and starts a new line when
// the next one would cross the right edge: `spacing` between neighbours, `lineSpacing` between
// lines. Its implicit height is what the children need at its width; its implicit width is its
// widest child's.
class FlowLayout : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(qreal spacing READ spacing WRITE setSpacing NOTIFY spacingChanged)
    Q_PROPERTY(qreal lineSpacing READ lineSpacing WRITE setLineSpacing NOTIFY spacingChanged)

public:
    explicit FlowLayout(QQuickItem* parent = nullptr);
    qreal spacing() const { return spacing_; }
    void setSpacing(qreal s);
    qreal lineSpacing() const { return lineSpacing_; }
    void setLineSpacing(qreal s);

signals:
    void spacingChanged();

protected:
    void updatePolish() override;
    void itemChange(ItemChange change, const ItemChangeData& data) override;
    void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;

private:
    QList<QQuickItem*> laidOut() const;

    qreal spacing_ = 0;
    qreal lineSpacing_ = 0;
};

} // namespace velmora
