#pragma once
// Cloning one drive onto another, as the drive-tools screen drives it: which way the copy can go
// (block for block onto a drive at least as large, else file by file when the data fits), the
// plan of a file-by-file copy, the helper's progress, cancelling, and the outcome.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QCoro/QCoroTask>

#include "Velmora/DiskModel/CloneContentsPlan.h"
#include "Velmora/Services/HelperManager.h"

namespace velmora {

class CloneController : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString sourceId READ sourceId NOTIFY choiceChanged)
    Q_PROPERTY(QString targetId READ targetId NOTIFY choiceChanged)
    Q_PROPERTY(QString mode READ mode NOTIFY choiceChanged) // "", "blocks", "contents", "refused"
    Q_PROPERTY(QString refusal READ refusal NOTIFY choiceChanged)
    Q_PROPERTY(bool isPlanning READ isPlanning NOTIFY choiceChanged)
    Q_PROPERTY(QStringList planVolumes READ planVolumes NOTIFY choiceChanged)
    Q_PROPERTY(QStringList droppedPartitions READ droppedPartitions NOTIFY choiceChanged)
    Q_PROPERTY(QString planSummary READ planSummary NOTIFY choiceChanged)
    Q_PROPERTY(bool includesSystemGroup READ includesSystemGroup NOTIFY choiceChanged)
    Q_PROPERTY(bool includesEncrypted READ includesEncrypted NOTIFY choiceChanged)
    Q_PROPERTY(bool isRunning READ isRunning NOTIFY runChanged)
    Q_PROPERTY(bool isCancelling READ isCancelling NOTIFY runChanged)
    Q_PROPERTY(QString phase READ phase NOTIFY progressChanged)
    Q_PROPERTY(double fraction READ fraction NOTIFY progressChanged)
    Q_PROPERTY(bool hasResult READ hasResult NOTIFY runChanged)
    Q_PROPERTY(bool succeeded READ succeeded NOTIFY runChanged)
    Q_PROPERTY(QString message READ message NOTIFY runChanged)

public:
    explicit CloneController(HelperManager* helper = nullptr, QObject* parent = nullptr);
    ~CloneController() override;
    void setHelper(HelperManager* helper) { helper_ = helper; }
    HelperManager* helper() const { return helper_; }

    // Reads both drives (off the main thread) and decides how the copy can go.
    QCoro::Task<void> choose(std::string sourceId, std::string targetId);
    Q_INVOKABLE void chooseDrives(const QString& sourceId, const QString& targetId);
    // Starts the copy chosen; nothing while one runs or when the choice was refused.
    QCoro::Task<void> run(bool trim, bool verify);
    // Runs a copy the caller has chosen (`contents`: file by file, else block for block) through the
    // helper, with this controller's running, progress and cancel state; `onProgress` also gets each
    // step. Every copy of one drive onto another goes through here.
    QCoro::Task<HelperManager::TaskResult> copy(std::string sourceId, std::string targetId, bool contents, bool trim,
                                                bool verify,
                                                std::function<void(HelperManager::FlashProgress)> onProgress = {});
    Q_INVOKABLE void start(bool trim, bool verify);
    Q_INVOKABLE void cancel();

    QString sourceId() const { return QString::fromStdString(source_); }
    QString targetId() const { return QString::fromStdString(target_); }
    QString mode() const { return mode_; }
    QString refusal() const { return refusal_; }
    bool isPlanning() const { return planning_; }
    const CloneContentsPlan& plan() const { return plan_; }
    QStringList planVolumes() const;
    QStringList droppedPartitions() const;
    QString planSummary() const;
    bool includesSystemGroup() const { return plan_.includesSystemGroup(); }
    bool includesEncrypted() const { return plan_.includesEncrypted(); }
    bool isRunning() const { return running_; }
    bool isCancelling() const { return cancelling_; }
    QString phase() const { return phase_; }
    double fraction() const { return fraction_; }
    bool hasResult() const { return hasResult_; }
    bool succeeded() const { return succeeded_; }
    QString message() const { return message_; }

signals:
    void choiceChanged();
    void runChanged();
    void progressChanged();

private:
    QPointer<HelperManager> helper_;
    std::string source_, target_;
    QString mode_, refusal_;
    bool planning_ = false;
    CloneContentsPlan plan_;
    int64_t targetCapacity_ = 0;
    bool running_ = false, cancelling_ = false, hasResult_ = false, succeeded_ = false;
    QString phase_, message_;
    double fraction_ = 0;
    int choice_ = 0; // the latest choose(): an older one that ends later is dropped
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace velmora
