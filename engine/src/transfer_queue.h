#pragma once

// What the threads of one transfer hand each other: a bounded queue of messages, the buffers
// that go back once their message is done with, and the receiver's resume points that the
// sender's reading thread waits for.
#include "sealed_stream.h"
#include "transfer_protocol.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace wend {

// A bounded queue between one producing and one consuming thread. With a batch above one, a
// thread that has to wait is woken for a batch of items (or room for one), not for each: a full
// queue wakes its producer once room for `batch` items is free, and a consumer that drained the
// queue and waits in waitReady is woken once `batch` items are queued, an urgent one is, or the
// queue ends. pop itself wakes for the first item, so a consumer that must not hold items back
// (a stream that trickles) just calls pop.
template<typename T>
class BoundedQueue {
public:
    explicit BoundedQueue(std::size_t limit, std::size_t batch = 1) : _limit(limit), _batch(std::clamp<std::size_t>(batch, 1, limit)) {}

    // Waits for room; false once the queue was aborted or finished.
    bool push(T item, bool urgent = false)
    {
        std::unique_lock lock(_mutex);
        if (!_closed && _items.size() >= _limit) {
            _producerWaits = true;
            _notFull.wait(lock, [&] { return _closed || _items.size() + _batch <= _limit; });
            _producerWaits = false;
        }
        if (_closed)
            return false;
        _items.push_back(std::move(item));
        if (_consumerNeeds > 0 && (urgent || _items.size() >= _consumerNeeds)) {
            _consumerNeeds = 0;
            _notEmpty.notify_one();
        }
        return true;
    }
    // The next item; none once finished and drained, or aborted.
    std::optional<T> pop()
    {
        std::unique_lock lock(_mutex);
        if (!_closed && _items.empty()) {
            _consumerNeeds = 1;
            _notEmpty.wait(lock, [&] { return _closed || !_items.empty(); });
            _consumerNeeds = 0;
        }
        if (_items.empty())
            return std::nullopt;
        T item = std::move(_items.front());
        _items.pop_front();
        if (_producerWaits && _items.size() + _batch <= _limit)
            _notFull.notify_one();
        return item;
    }
    // True at once while items are queued; else waits at most `within` for a batch of them (or an
    // urgent one, or the queue's end). True once pop would not wait.
    bool waitReady(std::chrono::milliseconds within)
    {
        std::unique_lock lock(_mutex);
        if (_closed || !_items.empty())
            return true;
        _consumerNeeds = _batch;
        _notEmpty.wait_for(lock, within, [&] { return _closed || _consumerNeeds == 0; });
        _consumerNeeds = 0;
        return _closed || !_items.empty();
    }
    // No more items will come; the consumer drains what is queued.
    void finish()
    {
        std::lock_guard lock(_mutex);
        _closed = true;
        _notEmpty.notify_all();
        _notFull.notify_all();
    }
    // Everything queued is dropped and both sides stop.
    void abort()
    {
        std::lock_guard lock(_mutex);
        _closed = true;
        _items.clear();
        _notEmpty.notify_all();
        _notFull.notify_all();
    }

private:
    std::size_t _limit;
    std::size_t _batch;
    std::mutex _mutex;
    std::condition_variable _notEmpty;
    std::condition_variable _notFull;
    std::deque<T> _items;
    std::size_t _consumerNeeds = 0; // the waiting consumer is woken once this many items are queued
    bool _producerWaits = false;
    bool _closed = false;
};

// Message buffers that the consuming thread hands back to the producing one, so that a transfer
// reuses the same few megabytes instead of asking the allocator (and the kernel, page by page)
// for fresh memory for every message.
class BufferPool {
public:
    explicit BufferPool(std::size_t keep) : _keep(keep) {}

    // A buffer, empty, with whatever capacity it had.
    Buffer take()
    {
        std::lock_guard lock(_mutex);
        if (_free.empty())
            return Buffer();
        Buffer buffer = std::move(_free.back());
        _free.pop_back();
        buffer.clear();
        return buffer;
    }
    void give(Buffer buffer)
    {
        std::lock_guard lock(_mutex);
        if (_free.size() < _keep)
            _free.push_back(std::move(buffer));
    }

private:
    std::size_t _keep;
    std::mutex _mutex;
    std::vector<Buffer> _free;
};

// The receiver's resume point of the file being sent, put by the thread that reads its answers
// and taken by the thread that reads the source. A receiver answers each file begin with exactly
// one point, so at most one is ever held: a point for any other file, or a second one for the
// same file, is refused (the caller fails the transfer), which keeps a receiver that sends points
// on and on from growing this side's memory.
class ResumePoints {
public:
    struct Point {
        std::uint64_t held = 0;
        Digest digest{};
    };

    // The file whose begin is about to be sent: its point is the only one taken from now on.
    void expect(std::uint32_t index)
    {
        std::lock_guard lock(_mutex);
        _expected = index;
        _point.reset();
    }
    // False when the point is not the one awaited (another file, or the same file again).
    bool put(std::uint32_t index, Point point)
    {
        std::lock_guard lock(_mutex);
        if (!_expected || *_expected != index)
            return false;
        _expected.reset();
        _point = point;
        _changed.notify_all();
        return true;
    }
    // Waits for the point of the file expected; none once closed.
    std::optional<Point> wait()
    {
        std::unique_lock lock(_mutex);
        _changed.wait(lock, [&] { return _closed || _point.has_value(); });
        if (!_point)
            return std::nullopt;
        const Point point = *_point;
        _point.reset();
        return point;
    }
    void close()
    {
        std::lock_guard lock(_mutex);
        _closed = true;
        _changed.notify_all();
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    std::optional<std::uint32_t> _expected;
    std::optional<Point> _point;
    bool _closed = false;
};

} // namespace wend
