#include "history_controller.h"

#include "core/error_reporter.h"
#include "l10n/app_l10n.h"
#include "modules/history/services/history_log.h"

#include <QThreadPool>

namespace wendro::history {

HistoryController::HistoryController(std::shared_ptr<TransferHistoryRepository> repository, QObject *parent)
    : QObject(parent), _repository(std::move(repository))
{
}

// Dropping the subscription ends the change loop; loads still queued find the guard empty.
HistoryController::~HistoryController() = default;

void HistoryController::onStart()
{
    if (_listening || _closed)
        return;
    _listening = true;
    _changes = core::subscribeSignal(_repository.get(), &TransferHistoryRepository::changes);
    core::runDetached(_listenForChanges(), QStringLiteral("HistoryController.changes"));
    core::runDetached(reload(), QStringLiteral("HistoryController.reload"));
}

QCoro::Task<void> HistoryController::onClose()
{
    _closed = true;
    _changes.cancel();
    co_return;
}

QCoro::Task<void> HistoryController::_listenForChanges()
{
    // An event only arrives while the subscription is held, and so while `this` is alive; once
    // it is cancelled or dropped, next() gives nothing and the loop ends without touching it.
    for (;;) {
        QCoro::Task<std::optional<core::StreamEvent>> next = _changes.next();
        const std::optional<core::StreamEvent> event = co_await std::move(next);
        if (!event)
            co_return;
        core::runDetached(reload(), QStringLiteral("HistoryController.reload"));
    }
}

QCoro::Task<void> HistoryController::reload()
{
    QPointer<HistoryController> self(this);
    std::shared_ptr<TransferHistoryRepository> repository = _repository;
    return _loads.run([self, repository] { return _load(self, repository); });
}

void HistoryController::requestReload()
{
    core::runDetached(reload(), QStringLiteral("HistoryController.reload"));
}

QCoro::Task<void> HistoryController::_load(QPointer<HistoryController> self,
                                           std::shared_ptr<TransferHistoryRepository> repository)
{
    if (!self || self->_closed)
        co_return;
    self->setLoading(true);
    self->setErrorMessage(std::nullopt);
    try {
        QCoro::Task<QList<TransferHistoryRecord>> task = repository->loadAll();
        QList<TransferHistoryRecord> loaded = co_await std::move(task);
        if (!self || self->_closed)
            co_return;
        self->setRecords(std::move(loaded));
    } catch (...) {
        qCWarning(lcHistory).noquote() << QStringLiteral("[History] 读取传输记录失败 error=%1")
                                              .arg(core::describeException(std::current_exception()));
        if (!self || self->_closed)
            co_return;
        // The records of the previous successful load stay.
        self->setErrorMessage(l10n::appL10n().historyLoadFailed());
    }
    if (self && !self->_closed)
        self->setLoading(false);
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

void releaseRecordsLater(QList<TransferHistoryRecord> records)
{
    if (records.size() < 1000 || !records.isDetached()) {
        records = {};
        return;
    }
    QThreadPool::globalInstance()->start([records = std::move(records)]() mutable { records = {}; });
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
    const QString needle = applySearch ? _searchQuery.trimmed().toLower() : QString();
    const bool searching = !needle.isEmpty();
    const std::vector<SearchKeys> *keys = searching ? &searchKeys() : nullptr;
    const auto contains = [&needle](const std::optional<QString> &text) { return text && text->contains(needle); };

    std::vector<qsizetype> visible;
    visible.reserve(std::size_t(_records.size()));
    for (qsizetype i = 0; i < _records.size(); ++i) {
        const TransferHistoryRecord &record = _records[i];
        if (_filter == HistoryFilter::success && record.result != TransferHistoryResult::success)
            continue;
        if (_filter == HistoryFilter::failure && record.result != TransferHistoryResult::failure)
            continue;
        if (searching) {
            const SearchKeys &key = (*keys)[std::size_t(i)];
            if (!key.fileName.contains(needle) && !contains(key.counterparty) && !contains(key.counterpartyDetail))
                continue;
        }
        visible.push_back(i);
    }
    return visible;
}

const std::vector<HistoryController::SearchKeys> &HistoryController::searchKeys() const
{
    if (!_searchKeysValid) {
        _searchKeys.clear();
        _searchKeys.reserve(std::size_t(_records.size()));
        const auto lower = [](const std::optional<QString> &text) -> std::optional<QString> {
            if (!text)
                return std::nullopt;
            return text->toLower();
        };
        for (const TransferHistoryRecord &record : _records)
            _searchKeys.push_back({record.fileName.toLower(), lower(record.counterparty), lower(record.counterpartyDetail)});
        _searchKeysValid = true;
    }
    return _searchKeys;
}

// Every successful load replaces the rows; the list model finds out what changed.
void HistoryController::setRecords(QList<TransferHistoryRecord> records)
{
    _records.swap(records);
    releaseRecordsLater(std::move(records));
    _searchKeysValid = false;
    if (!_searchKeys.empty())
        QThreadPool::globalInstance()->start([keys = std::exchange(_searchKeys, {})] {});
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
