#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QFuture>
#include <QObject>
#include <QThreadPool>
#include <QCoro/QCoroTask>

#include "Velmora/Core/ScanModels.h"
#include "Velmora/Duplicates/DuplicateGroup.h"
#include "Velmora/Duplicates/VaultEntry.h"
#include "Velmora/Trash/Trasher.h"

namespace velmora {

class AuditLog;
class HelperTrashClient;

// Moves folders to the Trash; trashItems unless a test puts another in its place.
using VaultTrasher = std::function<QCoro::Task<TrashResult>(std::vector<ScanItem>)>;

// The one owner of the duplicates vault: the ledger of held copies ("duplicates-vault.json"), and
// the moves in, checks, put-backs and the release to the Trash. Lives on the main thread; the file
// work runs on worker threads, one vault operation at a time.
class DuplicateVaultController : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isWorking READ isWorking NOTIFY isWorkingChanged)
    Q_PROPERTY(QString workLabel READ workLabelText NOTIFY workLabelChanged)
    Q_PROPERTY(double verifyProgress READ verifyProgress NOTIFY verifyProgressChanged)
    Q_PROPERTY(QString notice READ noticeText NOTIFY noticeChanged)
    Q_PROPERTY(qint64 heldBytes READ heldBytes NOTIFY entriesChanged)
    Q_PROPERTY(int intactCount READ intactCount NOTIFY verificationsChanged)
    Q_PROPERTY(int problemCount READ problemCount NOTIFY verificationsChanged)

public:
    struct Batch {
        Uuid id;
        Date movedAt;
        std::vector<VaultEntry> entries;
        int64_t heldBytes() const;
    };

    explicit DuplicateVaultController(QObject* parent = nullptr);
    ~DuplicateVaultController() override;

    const std::vector<VaultEntry>& entries() const { return entries_; }
    const std::map<Uuid, VaultVerification::Result>& verifications() const { return verifications_; }
    bool isWorking() const { return isWorking_; }
    const std::string& workLabel() const { return workLabel_; }
    QString workLabelText() const { return QString::fromStdString(workLabel_); }
    double verifyProgress() const { return verifyProgress_; }
    const std::optional<std::string>& notice() const { return notice_; }
    QString noticeText() const { return QString::fromStdString(notice_.value_or("")); }
    void setNotice(std::optional<std::string> notice);

    int64_t heldBytes() const;
    std::vector<Batch> batches() const;
    int intactCount() const;
    int problemCount() const;

    static std::string ledgerPath();
    // A fresh journal for one move, beside the ledger ("duplicates-vault-<id>.journal").
    static std::string newJournalPath();
    // Reads the ledger and the journals of moves that did not reach it. Entries whose held copy is
    // gone are dropped; those held on a volume that is not mounted now are kept.
    void load();
    void save();
    // Waits for the saves started so far (for orderly shutdown and tests).
    void waitForSaves();

    QCoro::Task<VaultMoveResult> moveToVault(std::vector<DuplicateGroup> groups, AuditLog& log);
    QCoro::Task<> verify(std::vector<VaultEntry> entries);
    QCoro::Task<> restore(std::vector<VaultEntry> entries, AuditLog& log);
    // Releases every vault folder to the Trash through the Trasher (the helper, when given, takes
    // what the user cannot move). Answers the bytes freed and the number of folders left.
    QCoro::Task<std::pair<int64_t, int>> emptyVault(AuditLog& log, HelperTrashClient* helper,
                                                    VaultTrasher trasher = {});

    // The file operations; synchronous, never throw.
    static std::optional<std::string> mountPoint(const std::string& path);
    static std::string vaultFolder(const std::string& copyPath);
    static std::vector<std::string> vaultFolders(const std::vector<VaultEntry>& entries);
    static std::string mirroredLocation(const std::string& path, const std::string& folder);
    static std::string freeDestination(const std::string& path);
    static int setOriginAttribute(const std::string& path, const std::string& value);

    // The steps of one copy's move, as an observer sees them.
    enum class MoveStep { journaled, moved, marked };
    using MoveObserver = std::function<void(MoveStep, const VaultEntry&)>;
    // With a journal path, each copy's entry is on disk in that file before the copy moves, so a
    // move killed at any point leaves every held copy on record; a copy whose entry cannot be
    // written is not moved.
    static VaultMoveResult moveTickedCopies(const std::vector<DuplicateGroup>& groups, const std::string& journal = {},
                                            const MoveObserver& observe = {});
    // The entries written to a journal, in order; a line cut short by a kill is skipped.
    static std::vector<VaultEntry> readJournal(const std::string& journal);
    // Whether the volume that holds the entry's copy is mounted now (the application's own vault
    // always is). A copy on a volume that is away is not gone.
    static bool isVolumePresent(const VaultEntry& entry);
    static VaultRestoreResult putBack(const std::vector<VaultEntry>& entries);
    static void pruneEmptyFolders(const std::vector<VaultEntry>& entries);

    static constexpr const char* kOriginAttribute = "user.us.orlent.Velmora.origin";

signals:
    void entriesChanged();
    void verificationsChanged();
    void isWorkingChanged();
    void workLabelChanged();
    void verifyProgressChanged();
    void noticeChanged();
    void turnFinished();

private:
    QCoro::Task<> waitTurn();
    void beginWork(const char* label);
    void endWork();
    void setEntries(std::vector<VaultEntry> entries);
    void setVerifications(std::map<Uuid, VaultVerification::Result> verifications);
    void setVerifyProgress(double value);
    // Saves, and once the ledger is on disk removes the journals it covers.
    void save(std::vector<std::string> coveredJournals);

    std::vector<VaultEntry> entries_;
    std::map<Uuid, VaultVerification::Result> verifications_;
    bool isWorking_ = false;
    std::string workLabel_;
    double verifyProgress_ = 0;
    std::optional<std::string> notice_;
    bool busy_ = false;
    // The ledger's writer: one thread, so the saves land in the order their snapshots were taken.
    QThreadPool saves_;
};

} // namespace velmora
