/*
 * Keeps one transfer's state behind a mutex and carries copies of it to the session on the
 * engine's thread. A stage change or the finish queues a full copy in `_pending` and posts a
 * flush, which publishes the queue in order. Plain progress only sets `_dirty`, and the ticker
 * turns that into at most one snapshot per round. The feed must be owned by a `shared_ptr`,
 * because the posted work and the ticker take their references from it.
 */
#include "snapshot_feed.h"

#include <utility>

#include "engines.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace wend {

namespace asio = boost::asio;

namespace {

// Looks the session up anew for each snapshot, so one whose session has gone is dropped. The map
// is read without a lock, hence the calls come only from work run on `io()`.
void publishOnSession(std::uint64_t sessionId, const TransferSnapshotDto &snapshot)
{
    auto &sessions = Engines::instance().sessions;
    if (auto it = sessions.find(sessionId); it != sessions.end())
        it->second->publish(snapshot);
}

} // namespace

SnapshotFeed::SnapshotFeed(std::uint64_t sessionId, std::uint64_t totalBytes, std::uint32_t totalFiles) : _sessionId(sessionId)
{
    _state.stage = TransferStageDto::idle;
    _state.totalBytes = totalBytes;
    _state.totalFiles = totalFiles;
}

void SnapshotFeed::startTicker()
{
    // Held weakly, so the ticker never keeps a feed alive: it ends at the first expiry after the
    // last owner let go.
    std::weak_ptr<SnapshotFeed> weak = weak_from_this();
    asio::co_spawn(
        Runtime::instance().io(),
        [weak]() -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            for (;;) {
                timer.expires_after(std::chrono::milliseconds(100));
                boost::system::error_code ec;
                co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                auto self = weak.lock();
                if (ec || !self)
                    co_return;
                {
                    // Scoped to release the mutex before `tick()`, which locks it again.
                    std::lock_guard lock(self->_mutex);
                    if (self->_finished && self->_pending.empty())
                        co_return;
                }
                self->tick();
            }
        },
        asio::detached);
}

void SnapshotFeed::update(const std::function<void(TransferSnapshotDto &)> &change, bool stageChange)
{
    {
        std::lock_guard lock(_mutex);
        if (_finished)
            return;
        // Runs under the lock, so `change` must not call back into this feed.
        change(_state);
        if (!stageChange) {
            _dirty = true;
            return;
        }
        _pending.push_back(_state);
        _dirty = false;
    }
    asio::post(Runtime::instance().io(), [self = shared_from_this()] { self->flush(); });
}

void SnapshotFeed::stage(TransferStageDto stage)
{
    update([stage](TransferSnapshotDto &s) { s.stage = stage; }, true);
}

void SnapshotFeed::addProgress(std::uint64_t bytes)
{
    update([bytes](TransferSnapshotDto &s) { s.transferredBytes += bytes; }, false);
}

void SnapshotFeed::finish(TransferStageDto stage, std::optional<TransferFailureDto> failure, std::optional<std::string> detail)
{
    {
        std::lock_guard lock(_mutex);
        if (_finished)
            return;
        _finished = true;
        _state.stage = stage;
        _state.failure = std::move(failure);
        _state.detail = std::move(detail);
        _pending.push_back(_state);
        _dirty = false;
    }
    asio::post(Runtime::instance().io(), [self = shared_from_this()] { self->flush(); });
}

TransferSnapshotDto SnapshotFeed::current() const
{
    std::lock_guard lock(_mutex);
    return _state;
}

void SnapshotFeed::flush()
{
    std::deque<TransferSnapshotDto> due;
    {
        std::lock_guard lock(_mutex);
        // Takes the whole queue: after two quick stage changes the first flush publishes both and
        // the second finds nothing.
        due.swap(_pending);
    }
    for (const auto &snapshot : due)
        publishOnSession(_sessionId, snapshot);
}

void SnapshotFeed::tick()
{
    TransferSnapshotDto snapshot;
    {
        std::lock_guard lock(_mutex);
        // A stage change still waiting to be published carries the progress with it.
        if (!_dirty || !_pending.empty() || _finished)
            return;
        // Thirty calls adding 1 MiB each between two ticks thus become one snapshot, 30 MiB
        // further on.
        _dirty = false;
        snapshot = _state;
    }
    publishOnSession(_sessionId, snapshot);
}

} // namespace wend
