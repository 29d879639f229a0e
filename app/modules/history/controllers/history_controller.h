#pragma once

// The state of the Transfer History page: the finished rows of the last successful load, the
// result filter, the search text and the loading and error state. Loads run one after another
// through a serial chain; every change event of the repository queues one more, so rows written
// while the page is open appear.
// QCoro first: moc cannot read <coroutine> unless QCoro included it.
#include <QCoroTask>

#include "core/serial_chain.h"
#include "core/service_registry.h"
#include "core/subscription.h"
#include "core/task_scope.h"
#include "infrastructure/history_store/transfer_history_repository.h"

#include <QFuture>
#include <QList>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>
#include <vector>

namespace wendro::history {

// Lets go of a list of records on a worker thread: freeing a long history takes long enough to
// be felt on the UI thread. A list shared with another holder only loses a reference.
void releaseRecordsLater(QList<TransferHistoryRecord> records);

// What the page reads of every record besides the record itself, one entry per record in the
// records' order, made off the UI thread with every load: the local day of each completion
// (the list's groups, as Julian day numbers) and the lower-cased texts a search looks in.
std::vector<qint64> completedDaysOf(const QList<TransferHistoryRecord> &records);
struct HistorySearchKey {
    QString fileName;
    std::optional<QString> counterparty;
    std::optional<QString> counterpartyDetail;
};
std::vector<HistorySearchKey> searchKeysOf(const QList<TransferHistoryRecord> &records);
// The same for the search texts of a long history, when no one else holds them.
void releaseSearchKeysLater(std::shared_ptr<const std::vector<HistorySearchKey>> keys);

// The page's result filter, in the order of its tabs.
enum class HistoryFilter { all, success, failure };

class HistoryController : public QObject, public core::LifecycleService {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("the history binding registers it; the page receives it")
    // The chosen filter's index: 0 all, 1 success, 2 failure.
    Q_PROPERTY(int filter READ filterIndex NOTIFY filterChanged)
    // The search text as typed.
    Q_PROPERTY(QString searchQuery READ searchQuery NOTIFY searchQueryChanged)
    // The search text without surrounding white space is not empty.
    Q_PROPERTY(bool hasSearchText READ hasSearchText NOTIFY searchQueryChanged)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
    // The text of the last failed load; empty when there is none.
    Q_PROPERTY(QString errorMessage READ errorMessageText NOTIFY errorMessageChanged)
    Q_PROPERTY(bool hasError READ hasError NOTIFY errorMessageChanged)
    // The last successful load held at least one row.
    Q_PROPERTY(bool hasRecords READ hasRecords NOTIFY recordsChanged)

public:
    explicit HistoryController(std::shared_ptr<TransferHistoryRepository> repository, QObject *parent = nullptr);
    ~HistoryController() override;

    // Start hook: listens to the repository's changes, each one reloading, then loads once.
    void onStart() override;
    // Close hook: queued loads do nothing from now on and a load in flight changes no state.
    QCoro::Task<void> onClose() override;

    // Queues one load behind the previous one; the task ends when that load has ended. A failed
    // load is reported through errorMessage, never through the task.
    QCoro::Task<void> reload();
    // The page's Retry: reload without waiting.
    Q_INVOKABLE void requestReload();

    // 0, 1 and 2 choose all, success and failure; any other index is ignored.
    Q_INVOKABLE void selectFilter(int index);
    Q_INVOKABLE void updateSearchQuery(const QString &text);

    // The rows to show, newest completion first: those of the filter and, when `applySearch`
    // and the trimmed search text is not empty, those whose file name, counterparty or
    // counterparty detail contains it, compared in lower case.
    QList<TransferHistoryRecord> visibleRecords(bool applySearch) const;
    // The same rows as positions in records().
    std::vector<qsizetype> visibleIndices(bool applySearch) const;
    // The positions in `records` of those of `filter` and, when `needle` (trimmed and lower-cased)
    // is not empty, of those whose search texts in `keys` contain it. Safe on any thread.
    static std::vector<qsizetype> visibleIndicesOf(const QList<TransferHistoryRecord> &records,
                                                   const std::vector<HistorySearchKey> *keys, HistoryFilter filter,
                                                   const QString &needle);
    // The trimmed, lower-cased search text that `applySearch` looks for; empty for none.
    QString searchNeedle(bool applySearch) const { return applySearch ? _searchQuery.trimmed().toLower() : QString(); }

    const QList<TransferHistoryRecord> &records() const { return _records; }
    // When records() are the merge of rows told by recordsPrepended: how many those rows were.
    // records() then hold them in front of the records held before, each of those in its place
    // (a row of the same identifier replaced by an equal one). 0 for every other change.
    qsizetype prependedCount() const { return _prependedCount; }
    // The local day of each record's completion, in the order of records().
    const std::vector<qint64> &completedDays() const { return *_completedDays; }
    // The same days and, once made, the search texts of records(), for readers on other threads;
    // neither ever changes after it was handed out. The search texts may still be null.
    std::shared_ptr<const std::vector<qint64>> sharedCompletedDays() const { return _completedDays; }
    std::shared_ptr<const std::vector<HistorySearchKey>> sharedSearchKeys() const { return _searchKeys; }
    HistoryFilter filter() const { return _filter; }
    int filterIndex() const { return static_cast<int>(_filter); }
    const QString &searchQuery() const { return _searchQuery; }
    bool hasSearchText() const { return !_searchQuery.trimmed().isEmpty(); }
    bool isLoading() const { return _isLoading; }
    const std::optional<QString> &errorMessage() const { return _errorMessage; }
    QString errorMessageText() const { return _errorMessage.value_or(QString()); }
    bool hasError() const { return _errorMessage.has_value(); }
    bool hasRecords() const { return !_records.isEmpty(); }
    bool isClosed() const { return _closed; }

Q_SIGNALS:
    void recordsChanged();
    // Rows new to records() that go in front of them, none of whose identifiers records() holds,
    // told as soon as a change's quick look found them: records() takes them with the next
    // recordsChanged, which always follows. A list may show them at once.
    void recordsPrepended(const QList<wendro::history::TransferHistoryRecord> &records);
    void filterChanged();
    void searchQueryChanged();
    void isLoadingChanged();
    void errorMessageChanged();

private:
    // Each load takes its token when it is queued, not when its turn comes: the controller may
    // be gone by then.
    QCoro::Task<void> _load(core::TaskScope::Token alive, std::shared_ptr<TransferHistoryRepository> repository);
    // A change's quick step ahead of its load: the rows completed since the newest one held,
    // put in front of the others (replacing any of their identifiers) without reading the rest.
    QCoro::Task<void> _loadNewest(core::TaskScope::Token alive, std::shared_ptr<TransferHistoryRepository> repository);
    QCoro::Task<void> _listenForChanges();

    void setRecords(QList<TransferHistoryRecord> records, std::vector<qint64> completedDays,
                    std::shared_ptr<const std::vector<HistorySearchKey>> searchKeys = nullptr,
                    qsizetype prependedCount = 0);
    // Takes the search keys made in the background for the records of `generation`, unless
    // the records changed meanwhile or a search already made them.
    QCoro::Task<void> _takeSearchKeys(quint64 generation, QFuture<std::shared_ptr<std::vector<HistorySearchKey>>> keys);
    const std::vector<HistorySearchKey> &searchKeys() const;
    void setLoading(bool loading);
    void setErrorMessage(std::optional<QString> message);

    std::shared_ptr<TransferHistoryRepository> _repository;
    QList<TransferHistoryRecord> _records;
    HistoryFilter _filter = HistoryFilter::all;
    QString _searchQuery;
    bool _isLoading = true;
    std::optional<QString> _errorMessage;

    core::Subscription<core::StreamEvent> _changes;
    bool _listening = false;
    bool _closed = false;
    core::SerialChain _loads;
    std::shared_ptr<const std::vector<qint64>> _completedDays = std::make_shared<const std::vector<qint64>>();
    // Made in the background after each load, or by the first search that comes before them.
    mutable std::shared_ptr<const std::vector<HistorySearchKey>> _searchKeys;
    quint64 _generation = 0;
    qsizetype _prependedCount = 0;
    // The change loop, the loads and the search texts' takers. Its tokens end with the
    // controller; the close leaves them be (see onClose).
    core::TaskScope _scope;
};

} // namespace wendro::history
