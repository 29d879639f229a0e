#include "history_controller.h"

#include "core/error_reporter.h"
#include "infrastructure/history_store/history_log.h"
#include "l10n/app_l10n.h"

#include <QCoroFuture>
#include <QHash>
#include <QSet>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

namespace wendro::history {

HistoryController::HistoryController(std::shared_ptr<TransferHistoryRepository> repository, QObject *parent)
    : QObject(parent), _repository(std::move(repository))
{
}

// Dropping the subscription ends the change loop; loads still queued find their tokens ended. The
// rows and their search texts are let go of on a worker when this holds them last: a page
// closed over a long history would otherwise free them here, on the UI thread.
HistoryController::~HistoryController()
{
    _scope.end();
    releaseRecordsLater(std::move(_records));
    releaseSearchKeysLater(std::move(_searchKeys));
}

void HistoryController::onStart()
{
    if (_listening || _closed)
        return;
    _listening = true;
    _changes = core::subscribeSignal(_repository.get(), &TransferHistoryRepository::changes);
    _scope.spawn(_listenForChanges(), QStringLiteral("HistoryController.changes"));
    _scope.spawn(reload(), QStringLiteral("HistoryController.reload"));
}

// The close does not wait for the work still running: a load may be held by the store for as
// long as the store likes, and the page's release must not wait for it. That work looks at
// _closed after every wait and changes nothing from then on (a quick step that already told its
// rows ahead still tells that they are dropped); the tokens end with the controller.
QCoro::Task<void> HistoryController::onClose()
{
    _closed = true;
    _changes.cancel();
    co_return;
}

QCoro::Task<void> HistoryController::_listenForChanges()
{
    // Once the subscription is cancelled or dropped, next() gives nothing and the loop ends
    // without touching the controller.
    const core::TaskScope::Token alive = _scope.token();
    for (;;) {
        QCoro::Task<std::optional<core::StreamEvent>> next = _changes.next();
        const std::optional<core::StreamEvent> event = co_await std::move(next);
        if (!event || !alive)
            co_return;
        // Rows a change brings are mostly new ones: they are shown first, then everything is
        // read again.
        std::shared_ptr<TransferHistoryRepository> repository = _repository;
        auto newest = [this, alive = _scope.token(), repository]() -> QCoro::Task<void> {
            if (alive)
                co_await _loadNewest(alive, repository);
        };
        _scope.spawn(_loads.run(std::move(newest)), QStringLiteral("HistoryController.loadNewest"));
        _scope.spawn(reload(), QStringLiteral("HistoryController.reload"));
    }
}

QCoro::Task<void> HistoryController::reload()
{
    std::shared_ptr<TransferHistoryRepository> repository = _repository;
    // The step runs when its turn comes, which may be after the controller went away: nothing of
    // it is called before the token says it is still there.
    auto load = [this, alive = _scope.token(), repository]() -> QCoro::Task<void> {
        if (alive)
            co_await _load(alive, repository);
    };
    return _loads.run(std::move(load));
}

void HistoryController::requestReload()
{
    _scope.spawn(reload(), QStringLiteral("HistoryController.reload"));
}

QCoro::Task<void> HistoryController::_load(core::TaskScope::Token alive, std::shared_ptr<TransferHistoryRepository> repository)
{
    if (!alive || _closed)
        co_return;
    setLoading(true);
    setErrorMessage(std::nullopt);
    try {
        QCoro::Task<QList<TransferHistoryRecord>> task = repository->loadAll();
        QList<TransferHistoryRecord> loaded = co_await std::move(task);
        if (!alive || _closed)
            co_return;
        // The days and search texts of a long history take long enough to be felt on the UI
        // thread, so both are made on workers, which only read the records through shared
        // copies; the list waits for the days alone. Results travel behind a pointer: a future
        // copies what it hands over.
        QFuture<std::shared_ptr<std::vector<qint64>>> dating = QtConcurrent::run(
            [records = loaded] { return std::make_shared<std::vector<qint64>>(completedDaysOf(records)); });
        QFuture<std::shared_ptr<std::vector<HistorySearchKey>>> keying = QtConcurrent::run(
            [records = loaded] { return std::make_shared<std::vector<HistorySearchKey>>(searchKeysOf(records)); });
        std::shared_ptr<std::vector<qint64>> days = co_await dating;
        if (!alive || _closed)
            co_return;
        setRecords(std::move(loaded), std::move(*days));
        _scope.spawn(_takeSearchKeys(_generation, std::move(keying)), QStringLiteral("HistoryController.searchKeys"));
    } catch (...) {
        qCWarning(lcHistory).noquote() << QStringLiteral("[History] 读取传输记录失败 error=%1")
                                              .arg(core::describeException(std::current_exception()));
        if (!alive || _closed)
            co_return;
        // The records of the previous successful load stay.
        setErrorMessage(l10n::appL10n().historyLoadFailed());
    }
    if (alive && !_closed)
        setLoading(false);
}

namespace {

struct MergedRecords {
    QList<TransferHistoryRecord> records;
    std::vector<qint64> days;
    std::shared_ptr<const std::vector<HistorySearchKey>> keys;
};

// `fresh` in front of the `held` rows whose identifiers it does not hold, with their days and,
// when the held rows had them, their search texts.
MergedRecords mergeNewest(const QList<TransferHistoryRecord> &fresh, const QList<TransferHistoryRecord> &held,
                          const std::vector<qint64> &heldDays, const std::vector<HistorySearchKey> *heldKeys)
{
    MergedRecords merged;
    QSet<QString> freshIds;
    for (const TransferHistoryRecord &record : fresh)
        freshIds.insert(record.id);
    merged.records.reserve(fresh.size() + held.size());
    merged.records.append(fresh);
    merged.days = completedDaysOf(fresh);
    merged.days.reserve(std::size_t(fresh.size() + held.size()));
    std::vector<HistorySearchKey> keys;
    if (heldKeys) {
        keys = searchKeysOf(fresh);
        keys.reserve(std::size_t(fresh.size() + held.size()));
    }
    for (qsizetype i = 0; i < held.size(); ++i) {
        if (freshIds.contains(held[i].id))
            continue;
        merged.records.append(held[i]);
        merged.days.push_back(heldDays[std::size_t(i)]);
        if (heldKeys)
            keys.push_back((*heldKeys)[std::size_t(i)]);
    }
    if (heldKeys)
        merged.keys = std::make_shared<const std::vector<HistorySearchKey>>(std::move(keys));
    return merged;
}

// How many rows on top of `fresh` are new to `held`, when the rest of `fresh` are the rows on
// top of `held`, unchanged and in their order: merged, the held rows then just get those new
// rows in front. -1 when it is not so (a held row rewritten or moved to the top).
qsizetype newRowsInFront(const QList<TransferHistoryRecord> &fresh, const QList<TransferHistoryRecord> &held)
{
    if (held.isEmpty())
        return -1;
    qsizetype fresher = 0;
    while (fresher < fresh.size() && fresh[fresher].id != held.constFirst().id)
        ++fresher;
    if (fresh.size() - fresher > held.size())
        return -1;
    for (qsizetype j = 0; fresher + j < fresh.size(); ++j) {
        if (!(fresh[fresher + j] == held[j]))
            return -1;
    }
    if (fresher == 0)
        return 0;
    // No held row anywhere may have the identifier of one of them. A few identifiers are
    // compared one by one, as most held identifiers differ from them in length already.
    QSet<QString> ids;
    for (qsizetype i = 0; i < fresher; ++i)
        ids.insert(fresh[i].id);
    if (ids.size() != fresher)
        return -1;
    constexpr qsizetype kComparedOneByOne = 8;
    for (const TransferHistoryRecord &record : held) {
        if (fresher <= kComparedOneByOne) {
            for (qsizetype i = 0; i < fresher; ++i) {
                if (record.id == fresh[i].id)
                    return -1;
            }
        } else if (ids.contains(record.id)) {
            return -1;
        }
    }
    return fresher;
}

} // namespace

QCoro::Task<void> HistoryController::_loadNewest(core::TaskScope::Token alive,
                                                 std::shared_ptr<TransferHistoryRepository> repository)
{
    // With nothing held, the load that follows shows everything as soon.
    if (!alive || _closed || _records.isEmpty())
        co_return;
    std::optional<QList<TransferHistoryRecord>> fresh;
    try {
        QCoro::Task<std::optional<QList<TransferHistoryRecord>>> task =
            repository->loadFinishedSince(_records.constFirst().completedAt);
        fresh = co_await std::move(task);
    } catch (...) {
        // The load that follows reads again and reports what fails.
        co_return;
    }
    if (!alive || _closed || !fresh || fresh->isEmpty())
        co_return;
    const quint64 generation = _generation;
    // New rows that just go in front are told at once, ahead of the merged copy of a long list;
    // whether they are is a scan of the held identifiers, on a worker too.
    QFuture<qsizetype> scanning = QtConcurrent::run([fresh = *fresh, held = _records] { return newRowsInFront(fresh, held); });
    const qsizetype prepended = co_await scanning;
    if (!alive || _closed || _generation != generation)
        co_return;
    if (prepended > 0)
        Q_EMIT recordsPrepended(fresh->first(prepended));
    // Long lists are copied on a worker; the result travels behind a pointer. The search texts
    // come along only while a search waits for them; else they are made after the rows show.
    std::shared_ptr<const std::vector<HistorySearchKey>> heldKeys;
    if (hasSearchText())
        heldKeys = _searchKeys;
    QFuture<std::shared_ptr<MergedRecords>> merging =
        QtConcurrent::run([fresh = std::move(*fresh), held = _records, days = _completedDays, keys = std::move(heldKeys)] {
            return std::make_shared<MergedRecords>(mergeNewest(fresh, held, *days, keys.get()));
        });
    std::shared_ptr<MergedRecords> merged = co_await merging;
    if (!alive)
        co_return;
    if (_closed || _generation != generation) {
        // Rows told ahead are followed by recordsChanged, even when they are dropped.
        if (prepended > 0 && _generation == generation) {
            _prependedCount = 0;
            Q_EMIT recordsChanged();
        }
        co_return;
    }
    const bool keyed = merged->keys != nullptr;
    setRecords(std::move(merged->records), std::move(merged->days), std::move(merged->keys), std::max(prepended, qsizetype(0)));
    if (!keyed) {
        QFuture<std::shared_ptr<std::vector<HistorySearchKey>>> keying = QtConcurrent::run(
            [records = _records] { return std::make_shared<std::vector<HistorySearchKey>>(searchKeysOf(records)); });
        _scope.spawn(_takeSearchKeys(_generation, std::move(keying)), QStringLiteral("HistoryController.searchKeys"));
    }
}

void HistoryController::selectFilter(int index)
{
    if (index < 0 || index > static_cast<int>(HistoryFilter::failure))
        return;
    const auto filter = static_cast<HistoryFilter>(index);
    if (filter == _filter)
        return;
    _filter = filter;
    Q_EMIT filterChanged();
}

void HistoryController::updateSearchQuery(const QString &text)
{
    if (text == _searchQuery)
        return;
    _searchQuery = text;
    Q_EMIT searchQueryChanged();
}

namespace {

// One thread that frees long lists, one after another, off the UI thread. It runs at normal
// priority: at idle priority it was preempted by every other thread while it held locks the UI
// thread also takes (the pool's queue, the allocator's), and a search key then waited on it.
// Made once and kept to the end of the program.
QThreadPool &releasePool()
{
    static QThreadPool *const pool = [] {
        auto *made = new QThreadPool;
        made->setMaxThreadCount(1);
        return made;
    }();
    return *pool;
}

} // namespace

void releaseRecordsLater(QList<TransferHistoryRecord> records)
{
    if (records.size() < 1000 || !records.isDetached()) {
        records = {};
        return;
    }
    releasePool().start([records = std::move(records)]() mutable { records = {}; });
}

void releaseSearchKeysLater(std::shared_ptr<const std::vector<HistorySearchKey>> keys)
{
    if (!keys || keys.use_count() > 1 || keys->size() < 1000)
        return;
    releasePool().start([keys = std::move(keys)] {});
}

QList<TransferHistoryRecord> HistoryController::visibleRecords(bool applySearch) const
{
    QList<TransferHistoryRecord> visible;
    for (qsizetype i : visibleIndices(applySearch))
        visible.append(_records[i]);
    return visible;
}

std::vector<qsizetype> HistoryController::visibleIndices(bool applySearch) const
{
    const QString needle = searchNeedle(applySearch);
    return visibleIndicesOf(_records, needle.isEmpty() ? nullptr : &searchKeys(), _filter, needle);
}

std::vector<qsizetype> HistoryController::visibleIndicesOf(const QList<TransferHistoryRecord> &records,
                                                           const std::vector<HistorySearchKey> *keys, HistoryFilter filter,
                                                           const QString &needle)
{
    const bool searching = !needle.isEmpty() && keys;
    const auto contains = [&needle](const std::optional<QString> &text) { return text && text->contains(needle); };

    std::vector<qsizetype> visible;
    visible.reserve(std::size_t(records.size()));
    for (qsizetype i = 0; i < records.size(); ++i) {
        const TransferHistoryRecord &record = records[i];
        if (filter == HistoryFilter::success && record.result != TransferHistoryResult::success)
            continue;
        if (filter == HistoryFilter::failure && record.result != TransferHistoryResult::failure)
            continue;
        if (searching) {
            const HistorySearchKey &key = (*keys)[std::size_t(i)];
            if (!key.fileName.contains(needle) && !contains(key.counterparty) && !contains(key.counterpartyDetail))
                continue;
        }
        visible.push_back(i);
    }
    return visible;
}

std::vector<qint64> completedDaysOf(const QList<TransferHistoryRecord> &records)
{
    std::vector<qint64> days;
    days.reserve(std::size_t(records.size()));
    for (const TransferHistoryRecord &record : records)
        days.push_back(record.completedAt.date().toJulianDay());
    return days;
}

std::vector<HistorySearchKey> searchKeysOf(const QList<TransferHistoryRecord> &records)
{
    std::vector<HistorySearchKey> keys;
    keys.reserve(std::size_t(records.size()));
    // Rows read from the database share the texts that repeat (device names, platforms), so
    // each shared text is lowered once. Every record stays alive meanwhile, so a text's data
    // and length name it.
    QHash<std::pair<const QChar *, qsizetype>, QString> lowered;
    const auto lower = [&lowered](const std::optional<QString> &text) -> std::optional<QString> {
        if (!text)
            return std::nullopt;
        const std::pair<const QChar *, qsizetype> data(text->constData(), text->size());
        auto found = lowered.constFind(data);
        if (found != lowered.constEnd())
            return found.value();
        QString low = text->toLower();
        if (lowered.size() < 4096)
            lowered.insert(data, low);
        return low;
    };
    for (const TransferHistoryRecord &record : records)
        keys.push_back({record.fileName.toLower(), lower(record.counterparty), lower(record.counterpartyDetail)});
    return keys;
}

QCoro::Task<void> HistoryController::_takeSearchKeys(quint64 generation,
                                                     QFuture<std::shared_ptr<std::vector<HistorySearchKey>>> keys)
{
    const core::TaskScope::Token alive = _scope.token();
    std::shared_ptr<std::vector<HistorySearchKey>> made = co_await keys;
    if (!alive || _generation != generation || _searchKeys) {
        // Moved out of the future's own copy, so that it is let go of on a worker.
        if (made->size() >= 1000)
            QThreadPool::globalInstance()->start([unused = std::move(*made)] {});
        co_return;
    }
    _searchKeys = std::move(made);
}

const std::vector<HistorySearchKey> &HistoryController::searchKeys() const
{
    if (!_searchKeys)
        _searchKeys = std::make_shared<const std::vector<HistorySearchKey>>(searchKeysOf(_records));
    return *_searchKeys;
}

// Every successful load replaces the rows; the list model finds out what changed.
void HistoryController::setRecords(QList<TransferHistoryRecord> records, std::vector<qint64> completedDays,
                                   std::shared_ptr<const std::vector<HistorySearchKey>> searchKeys,
                                   qsizetype prependedCount)
{
    _prependedCount = prependedCount;
    _records.swap(records);
    releaseRecordsLater(std::move(records));
    _completedDays = std::make_shared<const std::vector<qint64>>(std::move(completedDays));
    ++_generation;
    // Readers on workers may still hold the old texts; the last one lets go of them.
    releaseSearchKeysLater(std::exchange(_searchKeys, std::move(searchKeys)));
    Q_EMIT recordsChanged();
}

void HistoryController::setLoading(bool loading)
{
    if (loading == _isLoading)
        return;
    _isLoading = loading;
    Q_EMIT isLoadingChanged();
}

void HistoryController::setErrorMessage(std::optional<QString> message)
{
    if (message == _errorMessage)
        return;
    _errorMessage = std::move(message);
    Q_EMIT errorMessageChanged();
}

} // namespace wendro::history
