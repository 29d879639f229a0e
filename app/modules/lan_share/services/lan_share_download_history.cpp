/*
 * Turns the state of link-share downloads into transfer history rows and writes them in coroutines
 * that the callers do not wait for. One path compares each final state with a key kept per
 * download identifier and skips what was already written; the other, for the end of sharing,
 * writes every incomplete download as stopped without consulting those keys. Both build the row
 * during the call and spawn its upsert in one task scope, which close() then waits on.
 */
#include "modules/lan_share/services/lan_share_download_history.h"

#include "infrastructure/history_store/history_log.h"
#include "modules/lan_share/domain/lan_share_messages.h"

#include <QCoroTask>

namespace wendro::lan_share {

using history::TransferHistoryRecord;

namespace {

// What makes a final state the same as the one written before.
QString finalStateKey(const LanShareDownloadRecord &record)
{
    // A completed download of 1000 bytes without a message gives its status name followed by
    // ":1000:". A missing message and an empty one give the same key.
    return lanShareDownloadStatusName(record.status) + QLatin1Char(':') + QString::number(record.transferredBytes) +
           QLatin1Char(':') + record.message.value_or(QString());
}

// Arguments by value: the coroutine outlives the caller's frame.
QCoro::Task<void> upsertLogged(std::shared_ptr<history::TransferHistoryRepository> repository, TransferHistoryRecord row)
{
    // A failed write ends here in the log, so the error does not travel on into the task scope.
    try {
        QCoro::Task<void> writing = repository->upsert(std::move(row));
        co_await std::move(writing);
    } catch (const std::exception &error) {
        qCWarning(lcHistory).noquote() << QStringLiteral("[History] 链接分享记录写入失败：") + QString::fromUtf8(error.what());
    }
}

} // namespace

TransferHistoryRecord lanShareDownloadHistoryRow(const l10n::AppLocalizations &texts, const LanShareSession &session,
                                                 const LanShareDownloadRecord &record, LanShareDownloadStatus status,
                                                 const std::optional<QString> &message,
                                                 const std::optional<peer_transfer::TransferFile> &selected, const QDateTime &now)
{
    const bool success = status == LanShareDownloadStatus::completed;
    TransferHistoryRecord row;
    // Built from both identifiers alone, so a later state of the same download lands on the same
    // row in the upsert.
    row.id = history::localShareHistoryId(session.id, record.id);
    row.kind = history::TransferHistoryKind::localShare;
    row.direction = history::TransferHistoryDirection::send;
    row.result = success ? history::TransferHistoryResult::success : history::TransferHistoryResult::failure;
    row.fileName = selected ? selected->displayName : session.fileName;
    row.totalBytes = session.sizeBytes;
    // Success reports the full size whatever the record counted: with a size of 1000 and 400
    // counted, a completed row says 1000 and a failed one 400.
    row.transferredBytes = success ? session.sizeBytes : record.transferredBytes;
    row.isFolder = selected ? selected->kind == peer_transfer::TransferSourceKind::folder : session.isFolder;
    row.fileCount = selected ? selected->fileCount() : 1;
    row.counterparty = lanShareClientLabel(texts, record.userAgent);
    row.counterpartyDetail = record.clientAddress;
    row.startedAt = record.startedAt;
    row.completedAt = status == record.status ? record.updatedAt : now;
    if (!success) {
        row.failureCode = lanShareDownloadStatusName(status);
        // The status selects a member function of the texts, which is called here. A message that
        // is set but empty is still used as it is.
        row.failureMessage = message ? *message : (texts.*lanShareDownloadStatusMessage(status))();
    }
    return row;
}

LanShareDownloadHistory::LanShareDownloadHistory(std::shared_ptr<history::TransferHistoryRepository> repository, Messages messages,
                                                 Clock now)
    : _repository(std::move(repository)), _messages(std::move(messages)), _now(std::move(now))
{
}

void LanShareDownloadHistory::recordOutcomes(const LanShareSession &session, const QList<LanShareDownloadRecord> &downloads,
                                             const std::optional<peer_transfer::TransferFile> &selected)
{
    // Keys carry only the download identifier, so those of another session must not stay. The
    // first call also enters here, since no session is set yet.
    if (_sessionId != session.id) {
        _sessionId = session.id;
        _written.clear();
    }
    for (const LanShareDownloadRecord &record : downloads) {
        // Forgetting the key lets an equal ending count as new: interrupted at 500 bytes, seen
        // running here, then interrupted at 500 again is written twice.
        if (record.status == LanShareDownloadStatus::downloading || record.status == LanShareDownloadStatus::partial) {
            _written.remove(record.id);
            continue;
        }
        const QString key = finalStateKey(record);
        // An unknown identifier yields an empty string, which never equals a key because each key
        // holds two colons.
        if (_written.value(record.id) == key)
            continue;
        _written.insert(record.id, key);
        write(session, record, record.status, record.message, selected);
    }
}

void LanShareDownloadHistory::recordUnfinishedAsStopped(const LanShareSession &session, const QList<LanShareDownloadRecord> &downloads,
                                                        const std::optional<peer_transfer::TransferFile> &selected)
{
    const std::optional<QString> message = _messages().lanShareSenderStopped();
    for (const LanShareDownloadRecord &record : downloads) {
        // A download already written as interrupted is written again here, now as stopped, under
        // the same row identifier.
        if (record.status != LanShareDownloadStatus::completed)
            write(session, record, LanShareDownloadStatus::stopped, message, selected);
    }
}

void LanShareDownloadHistory::write(const LanShareSession &session, const LanShareDownloadRecord &record,
                                    LanShareDownloadStatus status, const std::optional<QString> &message,
                                    const std::optional<peer_transfer::TransferFile> &selected)
{
    // The row is complete before the coroutine starts, so the session and record references need
    // not outlive this call; the coroutine holds its own share of the repository.
    _scope.spawn(upsertLogged(_repository, lanShareDownloadHistoryRow(_messages(), session, record, status, message, selected, _now())),
                 QStringLiteral("[History] link-share row"));
}

QCoro::Task<void> LanShareDownloadHistory::close()
{
    return _scope.close();
}

} // namespace wendro::lan_share
