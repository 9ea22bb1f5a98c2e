#pragma once
#include <functional>
#include <optional>
#include <unordered_map>

#include <QAbstractListModel>
#include <QColor>
#include <QObject>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "Velmora/DiskModel/UsageLevelModel.h"

namespace velmora {

// The children of the node a usage browser stands on, as list rows: every child, largest first
// (a stable sort, negative sizes as 0), each with the colour of its slice at this level (grey when
// it was pooled) and its share of the node. Lives on the main thread.
class UsageListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by a usage browser.")
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    using QAbstractListModel::QAbstractListModel;
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;
    int count() const { return int(rows_.size()); }
    // Shows `node`'s children, coloured from `level`; rows that would stay the same are kept.
    void show(const UsageNode& node, const UsageLevel& level);
    const UsageNode& row(int i) const { return *rows_[size_t(i)].node; }

signals:
    void countChanged();

private:
    struct Row {
        const UsageNode* node;
        QColor color;
        double fraction;
    };
    std::vector<Row> rows_;
    std::vector<UsageNode> shown_; // summaries of the children in their order; the rows point into them
    int64_t shownSize_ = 0;
    std::unordered_map<std::string, QColor> shownColours_; // the level's slice colours by title
};

// A drill-down view's state over a usage tree: the path of opened titles, the level of the node
// it reaches (nominal, and re-divided to the honeycomb's fit), field or list mode, the crumbs, the
// inspected child and the measuring inputs its host hands it. Lives on the main thread.
class UsageBrowser : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Screens make their usage browser.")
    Q_PROPERTY(QString rootTitle READ rootTitle NOTIFY treeChanged)
    Q_PROPERTY(QStringList path READ path NOTIFY treeChanged)
    Q_PROPERTY(QVariantList crumbs READ crumbs NOTIFY treeChanged)
    Q_PROPERTY(bool canGoBack READ canGoBack NOTIFY treeChanged)
    Q_PROPERTY(bool atPool READ atPool NOTIFY treeChanged)
    Q_PROPERTY(bool hasChildren READ hasChildren NOTIFY treeChanged)
    Q_PROPERTY(QString mode READ mode WRITE setMode NOTIFY modeChanged)
    Q_PROPERTY(QString effectiveMode READ effectiveMode NOTIFY modeChanged)
    Q_PROPERTY(QObject* level READ levelItemModel CONSTANT)
    Q_PROPERTY(QObject* fieldLevel READ fieldLevelItemModel CONSTANT)
    Q_PROPERTY(QObject* rows READ rowsItemModel CONSTANT)
    Q_PROPERTY(int sliceCount READ sliceCount NOTIFY treeChanged)
    Q_PROPERTY(int rowCount READ rowCount NOTIFY treeChanged)
    // Bytes per cell of the field level (the legend).
    Q_PROPERTY(double fieldQuantum READ fieldQuantum NOTIFY fieldCellsChanged)
    // The field level's slices as plain values (the chips).
    Q_PROPERTY(QVariantList fieldSlices READ fieldSlices NOTIFY fieldCellsChanged)
    Q_PROPERTY(int fieldCells READ fieldCells WRITE setFieldCells NOTIFY fieldCellsChanged)
    Q_PROPERTY(QString selectedId READ selectedId NOTIFY selectionChanged)
    // The inspected child: title, size, color, path ("~"-shortened), fullPath, detail; empty when none.
    Q_PROPERTY(QVariantMap selectedChild READ selectedChild NOTIFY selectionChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(QString busyLabel READ busyLabel NOTIFY busyChanged)
    Q_PROPERTY(QString activeChildId READ activeChildId NOTIFY busyChanged)
    Q_PROPERTY(double busyFraction READ busyFraction NOTIFY busyChanged) // -1: none
    Q_PROPERTY(QString noticeMessage READ noticeMessage NOTIFY noticeChanged)
    Q_PROPERTY(QString noticeActionTitle READ noticeActionTitle NOTIFY noticeChanged)
    Q_PROPERTY(bool noticeHasAction READ noticeHasAction NOTIFY noticeChanged)
    Q_PROPERTY(QVariantList history READ history NOTIFY historyChanged)
    Q_PROPERTY(QVariantList historyColors READ historyColors NOTIFY historyChanged)
    Q_PROPERTY(QString historyCaption READ historyCaption NOTIFY historyChanged)
    // Whether the host's items can be ticked (rows then show a checkbox).
    Q_PROPERTY(bool selectable READ selectable NOTIFY ticksChanged)
    // The ticked share (0…1) of every child and pool slice shown, by title.
    Q_PROPERTY(QVariantMap ticks READ ticks NOTIFY ticksChanged)

public:
    using Path = UsageNode::Path;
    struct Busy {
        bool busy = false;
        QString label;
        QString activeChild;
        double fraction = -1;
        bool operator==(const Busy&) const = default;
    };
    struct Notice {
        QString message;
        QString actionTitle;
        bool hasAction = false;
        bool operator==(const Notice&) const = default;
    };

    explicit UsageBrowser(int nominalCells, int maxVisible, QObject* parent = nullptr);

    // Where the tree comes from (read anew at every refresh) and where path writes go (none: the
    // browser keeps its own path).
    void setTree(std::function<const UsageNode*()> root, std::function<Path()> path,
                 std::function<void(Path)> writePath);
    void setOnBack(std::function<void()> f) { onBack_ = std::move(f); }
    void setOnNoticeAction(std::function<void()> f) { onNoticeAction_ = std::move(f); }
    void setTransparentRoot(std::optional<std::string> title) { transparentRoot_ = std::move(title); }
    // Ticks of the screen's items, read by the charts and toggled by the rows' checkboxes.
    void setSelection(UsageSelection s);
    // Re-reads the tree and the path and rebuilds the level and rows.
    void refresh();
    // Back to field mode, nothing inspected and no reported fit (a new volume, say).
    void resetViewState();
    void setBusy(Busy b);
    void setNotice(std::optional<Notice> n);
    void setHistory(QVariantList samples, QVariantList colors, QString caption);

    const UsageNode& reached() const;
    const Path& matched() const { return matched_; }
    const UsageLevel& currentLevel() const { return level_.level(); }

    QString rootTitle() const;
    QStringList path() const;
    QVariantList crumbs() const;
    bool canGoBack() const { return !matched_.empty(); }
    bool atPool() const { return reached().kind == UsageNode::Kind::pool; }
    bool hasChildren() const { return !reached().children.empty(); }
    QString mode() const { return mode_; }
    void setMode(const QString& m);
    QString effectiveMode() const { return atPool() ? QStringLiteral("list") : mode_; }
    UsageLevelModel* levelModel() { return &level_; }
    UsageLevelModel* fieldLevelModel() { return &fieldLevel_; }
    UsageListModel* rows() { return &rows_; }
    QObject* levelItemModel() { return &level_; }
    QObject* fieldLevelItemModel() { return &fieldLevel_; }
    QObject* rowsItemModel() { return &rows_; }
    int sliceCount() const { return level_.count(); }
    int rowCount() const { return rows_.count(); }
    double fieldQuantum() const { return double(fieldLevel_.quantum()); }
    QVariantList fieldSlices() const;
    int fieldCells() const { return fieldCells_.value_or(-1); }
    void setFieldCells(int cells);
    QString selectedId() const { return selectedId_.value_or(QString()); }
    QVariantMap selectedChild() const;
    bool busy() const { return busy_.busy; }
    QString busyLabel() const { return busy_.label; }
    QString activeChildId() const { return busy_.activeChild; }
    double busyFraction() const { return busy_.fraction; }
    QString noticeMessage() const { return notice_ ? notice_->message : QString(); }
    QString noticeActionTitle() const { return notice_ ? notice_->actionTitle : QString(); }
    bool noticeHasAction() const { return notice_ && notice_->hasAction && onNoticeAction_; }
    QVariantList history() const { return history_; }
    QVariantList historyColors() const { return historyColors_; }
    QString historyCaption() const { return historyCaption_; }
    bool selectable() const { return bool(selection_.fraction); }
    QVariantMap ticks() const { return ticks_; }

    Q_INVOKABLE void open(const QString& title);
    Q_INVOKABLE void select(const QString& title);
    Q_INVOKABLE void navigate(const QStringList& path);
    Q_INVOKABLE void goBack();
    Q_INVOKABLE void clearSelection();
    Q_INVOKABLE void runNoticeAction();
    // Opens or selects a child of the level by the open rule (list rows and chips).
    Q_INVOKABLE void activate(const QString& title);
    // Ticks or unticks everything a child or pool slice stands for (a row's checkbox).
    Q_INVOKABLE void toggle(const QString& title);

signals:
    void treeChanged();
    void modeChanged();
    void fieldCellsChanged();
    void selectionChanged();
    void busyChanged();
    void noticeChanged();
    void historyChanged();
    void ticksChanged();

private:
    // What the tree's properties read, to announce a change only when there is one.
    struct TreeState {
        QString rootTitle;
        Path matched;
        bool atPool, hasChildren;
        int slices, rows;
        bool operator==(const TreeState&) const = default;
    };
    TreeState treeState() const;
    void writePath(Path p);
    void rebuildFieldLevel();
    void updateTicks();
    const UsageNode* findChildOrSlice(const std::string& title) const;
    // A pool slice of the level shown as the selection hooks see it: with its members.
    UsageNode withMembers(const UsageNode& pool) const;

    const int nominalCells_;
    const int maxVisible_;
    std::function<const UsageNode*()> root_;
    std::function<Path()> path_;
    std::function<void(Path)> writePath_;
    std::function<void()> onBack_;
    std::function<void()> onNoticeAction_;
    std::optional<std::string> transparentRoot_;
    UsageSelection selection_;
    Path ownPath_;
    Path matched_;
    std::optional<UsageNode> pool_; // the pool node the path reaches, when it does
    QString mode_ = QStringLiteral("field");
    std::optional<QString> selectedId_;
    std::optional<int> fieldCells_;
    UsageLevelModel level_;
    UsageLevelModel fieldLevel_;
    UsageListModel rows_;
    Busy busy_;
    std::optional<Notice> notice_;
    QVariantList history_, historyColors_;
    QString historyCaption_;
    QVariantMap ticks_;
};

} // namespace velmora
