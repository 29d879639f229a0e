#pragma once

// Every resumable task, in memory as an ordered map by transfer id and in the preferences as one
// compact JSON array. The store decides nothing; its one writer is the resumable transfer
// coordinator. Writes run one after another; each persists the whole list, and a change reaches
// the map only when its write runs.
#include "core/preferences_store.h"
#include "core/serial_chain.h"
#include "modules/peer_transfer/services/resumable/resumable_transfer_task.h"

#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace wendro::peer_transfer {

class ResumableTransferStore {
public:
    static constexpr const char *kPreferenceKey = "wend.transfer.resumable_tasks.v1";
    // Where a stored text that could not be read whole (not JSON, not an array, or holding an
    // entry that was dropped) is kept before the first write replaces it, so nothing is lost.
    static constexpr const char *kUnreadableKey = "wend.transfer.resumable_tasks.v1.unreadable";

    // Loads the stored tasks at once.
    explicit ResumableTransferStore(std::shared_ptr<core::PreferencesStore> preferences);
    ResumableTransferStore(const ResumableTransferStore &) = delete;
    ResumableTransferStore &operator=(const ResumableTransferStore &) = delete;

    // Map order: insertion order; a replaced task keeps its place.
    QList<ResumableTransferTask> tasks() const;
    std::optional<ResumableTransferTask> find(const QString &transferId) const;
    // Only an incoming task of exactly this device.
    std::optional<ResumableTransferTask> findIncoming(const QString &peerDeviceId, const QString &transferId) const;
    // The tasks whose expiry is at or before `now`, in map order.
    QList<ResumableTransferTask> expired(const QDateTime &now) const;

    // Insert or replace, then persist everything. A refused write fails with a state error and
    // leaves the map as it was. Arguments by value: the coroutine outlives the caller's frame.
    QCoro::Task<void> put(ResumableTransferTask task);
    QCoro::Task<void> remove(QString transferId);

private:
    using Map = std::vector<ResumableTransferTask>;
    using Change = std::function<void(Map &)>;

    void _load();
    QCoro::Task<void> _mutate(Change change);
    QCoro::Task<void> _write(Change change);
    Map::iterator _position(const QString &transferId);
    Map::const_iterator _position(const QString &transferId) const;

    std::shared_ptr<core::PreferencesStore> _preferences;
    // Few tasks: a vector in map order is the ordered map.
    Map _tasks;
    core::SerialChain _writes;
    // The stored text as it was loaded, while part of it could not be read and no write has
    // kept it aside yet.
    std::optional<QString> _unreadableText;
};

} // namespace wendro::peer_transfer
