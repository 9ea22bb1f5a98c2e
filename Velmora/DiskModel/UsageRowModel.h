#pragma once
#include <QAbstractListModel>

#include "Velmora/DiskModel/UsageLevelModel.h"

namespace velmora {

// The children of one usage node as list rows, in the usage order (largest first, then pending
// ones, then free space), each with its share of the node's size. Lives on the main thread.
class UsageRowModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    // The node's own title and size.
    Q_PROPERTY(QString title READ title NOTIFY nodeChanged)
    Q_PROPERTY(qint64 size READ size NOTIFY nodeChanged)

public:
    explicit UsageRowModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Shows this node's children. Rows of children that stay (same title) are kept and report
    // changed sizes; a new order resets the list.
    void setNode(const UsageNode& node);

    int count() const { return int(rows_.size()); }
    QString title() const { return QString::fromStdString(title_); }
    qint64 size() const { return size_; }

signals:
    void countChanged();
    void nodeChanged();

private:
    struct Hooks;
    // A child without its own children, which rows never show.
    struct Row {
        UsageNode node;
        bool hasChildren = false;
        bool operator==(const Row&) const = default;
    };
    std::string title_;
    int64_t size_ = 0;
    std::vector<Row> rows_;
};

} // namespace velmora
