#pragma once
#include <set>
#include <vector>

#include <QAbstractListModel>
#include <QPointer>

#include "Velmora/Scan/ScanSession.h"

namespace velmora {

// The rows of a results list: each group's header, followed by its items while the group is
// expanded. Holds the list's view state (which groups are open); everything else is read from
// the session when asked, so ticks made anywhere show at once.
class ScanResultRows : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(velmora::ScanSession* session READ session WRITE setSession NOTIFY sessionChanged)

public:
    enum Role {
        KindRole = Qt::UserRole + 1, // "group" or "item"
        GroupIndexRole,
        TitleRole,
        SymbolRole,
        CountRole,
        SizeRole,
        TickRole, // group: 0 none, 1 mixed, 2 all; item: 0 or 2
        ExpandedRole,
        LastRole, // the last row of its group's card
        ItemIdRole,
        NameRole,
        PathRole,
        FullPathRole,
        DetailRole,
        RiskRole,
    };

    explicit ScanResultRows(QObject* parent = nullptr);
    ScanSession* session() const { return session_; }
    void setSession(ScanSession* s);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Opens the first group only when there are more than three, else all of them.
    Q_INVOKABLE void applyDefaultExpansion();
    Q_INVOKABLE void toggleExpanded(int groupIndex);
    Q_INVOKABLE bool isExpanded(int groupIndex) const;

signals:
    void sessionChanged();

private:
    struct Row {
        int group = 0;
        int item = -1; // -1: the header
    };
    void rebuild();
    void refreshTicks();

    QPointer<ScanSession> session_;
    std::set<Uuid> expanded_;
    std::vector<Row> rows_;
};

} // namespace velmora
