#include "resumable_transfer_store.h"

#include "core/errors.h"

#include <nlohmann/json.hpp>

namespace wendro::peer_transfer {

namespace {

using Json = nlohmann::ordered_json;

core::StateError refusedWrite()
{
    return core::StateError(QStringLiteral("无法保存断点续传任务"));
}

} // namespace

ResumableTransferStore::ResumableTransferStore(std::shared_ptr<core::PreferencesStore> preferences)
    : _preferences(std::move(preferences))
{
    _load();
}

void ResumableTransferStore::_load()
{
    const std::optional<QString> text = _preferences->getString(QString::fromLatin1(kPreferenceKey));
    if (!text || text->isEmpty())
        return;
    const Json list = Json::parse(text->toStdString(), nullptr, false);
    if (list.is_discarded() || !list.is_array()) {
        _unreadableText = *text;
        return;
    }
    bool dropped = false;
    for (const Json &element : list) {
        std::optional<ResumableTransferTask> task = ResumableTransferTask::fromJson(element);
        if (!task) {
            dropped = true;
            continue;
        }
        if (auto found = _position(task->transferId); found != _tasks.end())
            *found = std::move(*task);
        else
            _tasks.push_back(std::move(*task));
    }
    if (dropped)
        _unreadableText = *text;
}

QList<ResumableTransferTask> ResumableTransferStore::tasks() const
{
    return QList<ResumableTransferTask>(_tasks.begin(), _tasks.end());
}

std::optional<ResumableTransferTask> ResumableTransferStore::find(const QString &transferId) const
{
    if (auto found = _position(transferId); found != _tasks.end())
        return *found;
    return std::nullopt;
}

std::optional<ResumableTransferTask> ResumableTransferStore::findIncoming(const QString &peerDeviceId,
                                                                         const QString &transferId) const
{
    std::optional<ResumableTransferTask> task = find(transferId);
    if (!task || task->direction != ResumableTransferDirection::incoming || task->peerDeviceId != peerDeviceId)
        return std::nullopt;
    return task;
}

QList<ResumableTransferTask> ResumableTransferStore::expired(const QDateTime &now) const
{
    QList<ResumableTransferTask> result;
    for (const ResumableTransferTask &task : _tasks) {
        if (task.expiresAt <= now)
            result.append(task);
    }
    return result;
}

// put, remove and _mutate only hand their change on: no lambda is made inside an awaited
// expression, whose temporaries this compiler may destroy twice.
QCoro::Task<void> ResumableTransferStore::put(ResumableTransferTask task)
{
    return _mutate([task = std::move(task)](Map &map) {
        for (ResumableTransferTask &existing : map) {
            if (existing.transferId == task.transferId) {
                existing = task;
                return;
            }
        }
        map.push_back(task);
    });
}

QCoro::Task<void> ResumableTransferStore::remove(QString transferId)
{
    return _mutate([transferId = std::move(transferId)](Map &map) {
        std::erase_if(map, [&](const ResumableTransferTask &task) { return task.transferId == transferId; });
    });
}

QCoro::Task<void> ResumableTransferStore::_mutate(Change change)
{
    // The store outlives every write (it lives until the process ends).
    return _writes.run([this, change = std::move(change)]() { return _write(change); });
}

QCoro::Task<void> ResumableTransferStore::_write(Change change)
{
    const Map previous = _tasks;
    change(_tasks);
    try {
        if (_unreadableText) {
            if (!co_await _preferences->setString(QString::fromLatin1(kUnreadableKey), *_unreadableText))
                throw refusedWrite();
            _unreadableText.reset();
        }
        Json list = Json::array();
        for (const ResumableTransferTask &task : _tasks)
            list.push_back(task.toJson());
        const QString text = QString::fromStdString(list.dump());
        if (!co_await _preferences->setString(QString::fromLatin1(kPreferenceKey), text))
            throw refusedWrite();
    } catch (...) {
        _tasks = previous;
        throw;
    }
}

ResumableTransferStore::Map::iterator ResumableTransferStore::_position(const QString &transferId)
{
    return std::find_if(_tasks.begin(), _tasks.end(),
                        [&](const ResumableTransferTask &task) { return task.transferId == transferId; });
}

ResumableTransferStore::Map::const_iterator ResumableTransferStore::_position(const QString &transferId) const
{
    return std::find_if(_tasks.begin(), _tasks.end(),
                        [&](const ResumableTransferTask &task) { return task.transferId == transferId; });
}

} // namespace wendro::peer_transfer
