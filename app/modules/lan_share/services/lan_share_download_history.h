#pragma once

// The writer of link-share rows in the transfer history: one row per device download of a link
// ("local:<sessionId>:<downloadId>"), written through upsert when the download reaches
// interrupted, completed or stopped, and for every unfinished one when the page closes. A final
// state is written once; the same download running again and ending again is written again.
// Writes are awaited only by close(), and a failed one is only logged.
#include "core/clock.h"
#include "core/task_scope.h"
#include "infrastructure/history_store/transfer_history_repository.h"
#include "infrastructure/transfer_records/transfer_records.h"
#include "l10n/app_localizations.h"
#include "modules/lan_share/domain/lan_share_records.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace wendro::lan_share {

// The history row of `record` ended in `status` (which may differ from the record's own, as when
// the page closes): named, sized and counted by the selected source when there is one, else by
// the session; completed when the record last changed if the status is the record's, else `now`;
// a failure's text is `message`, else the status's message.
history::TransferHistoryRecord lanShareDownloadHistoryRow(const l10n::AppLocalizations &texts, const LanShareSession &session,
                                                          const LanShareDownloadRecord &record, LanShareDownloadStatus status,
                                                          const std::optional<QString> &message,
                                                          const std::optional<peer_transfer::TransferFile> &selected,
                                                          const QDateTime &now);

class LanShareDownloadHistory {
public:
    using Messages = std::function<const l10n::AppLocalizations &()>;
    using Clock = core::WallClock;

    LanShareDownloadHistory(std::shared_ptr<history::TransferHistoryRepository> repository, Messages messages, Clock now);

    // Writes every download of `session` whose final state (status, bytes, message) differs from
    // the one last written for it; a download that runs again forgets it. Another session than
    // the last one starts afresh.
    void recordOutcomes(const LanShareSession &session, const QList<LanShareDownloadRecord> &downloads,
                        const std::optional<peer_transfer::TransferFile> &selected);
    // Writes every download of `session` that did not complete as stopped by the sender.
    void recordUnfinishedAsStopped(const LanShareSession &session, const QList<LanShareDownloadRecord> &downloads,
                                   const std::optional<peer_transfer::TransferFile> &selected);
    // Completes once every write started so far has ended.
    QCoro::Task<void> close();

private:
    void write(const LanShareSession &session, const LanShareDownloadRecord &record, LanShareDownloadStatus status,
               const std::optional<QString> &message, const std::optional<peer_transfer::TransferFile> &selected);

    std::shared_ptr<history::TransferHistoryRepository> _repository;
    Messages _messages;
    Clock _now;
    std::optional<QString> _sessionId;
    // The final state last written, by download identifier.
    QHash<QString, QString> _written;
    core::TaskScope _scope;
};

} // namespace wendro::lan_share
