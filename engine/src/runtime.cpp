/*
 * Carries messages between the engine and the application, and runs completion handlers on one I/O
 * thread. A platform request is kept under a call id, posted as an array of values, and completed
 * when the answer with that id is delivered. The call-back registry and the pending calls share
 * one mutex, the I/O context and its thread another; neither is held while a message is posted or
 * a handler runs. A message points into the tree that built it, so the tree must live until the
 * post returns.
 */
#include "runtime.h"

#include <boost/asio/post.hpp>

#include <cstdio>

namespace wend {

Runtime &Runtime::instance()
{
    // Never destroyed: the application may still call in while the process exits.
    static Runtime *runtime = new Runtime();
    return *runtime;
}

bool Runtime::post(WendPort port, const WendValue &message)
{
    // Loaded once, so that the pointer tested is the pointer called even if another thread
    // replaces it in between.
    WendPostMessageFn fn = _post.load();
    if (!fn)
        return false;
    return fn(port, &message);
}

bool Runtime::postFrame(WendPort port, std::uint8_t action, const std::vector<std::uint8_t> &payload)
{
    // The posted value points into this local buffer, which lives only until post returns.
    std::vector<std::uint8_t> frame;
    frame.reserve(payload.size() + 1);
    frame.push_back(action);
    frame.insert(frame.end(), payload.begin(), payload.end());
    WendValue value{};
    value.type = WEND_VALUE_BYTES;
    value.value.as_bytes.length = static_cast<std::int64_t>(frame.size());
    value.value.as_bytes.data = frame.data();
    return post(port, value);
}

// The first call creates the context, its guard and the thread together under the lock. A first
// call after shutdown still returns a context, but no thread runs it, so work posted there stays
// queued.
boost::asio::io_context &Runtime::io()
{
    std::lock_guard lock(_ioMutex);
    if (!_io) {
        _io = std::make_unique<boost::asio::io_context>(1);
        // Without this guard run() would return as soon as the queue was empty, and the thread
        // would end for good.
        _work = std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
            _io->get_executor());
        if (!_shutDown.load()) {
            _thread = std::thread([io = _io.get()] {
                // An exception from a handler leaves run(), which may then be entered again
                // without a restart. A normal return means the context was stopped, and ends the
                // thread.
                for (;;) {
                    try {
                        io->run();
                        return;
                    } catch (const std::exception &e) {
                        std::fprintf(stderr, "[Engine] 引擎线程中的未处理异常 error=%s\n", e.what());
                    }
                }
            });
        }
    }
    return *_io;
}

void Runtime::shutdown()
{
    // Only the first caller does the work; a later one returns at once, perhaps before the thread
    // has ended.
    if (_shutDown.exchange(true))
        return;
    std::thread thread;
    {
        std::lock_guard lock(_ioMutex);
        if (_work)
            _work->reset();
        if (_io)
            _io->stop();
        // Moved out under the lock but joined after it: a handler still running may call io(),
        // which needs the same mutex, and the join would then wait forever.
        thread = std::move(_thread);
    }
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id())
        thread.join();
    // Declared outside the locked block so that the handlers are destroyed after the mutex is
    // released, since what they captured may call back into this class. They are dropped without
    // being called.
    std::map<std::int32_t, std::function<void(PlatformAnswer)>> pending;
    {
        std::lock_guard lock(_callbackMutex);
        pending.swap(_pendingCalls);
    }
}

// The address of the shared reference serves as its key, which stays unique for as long as the
// entry keeps the object alive.
std::intptr_t Runtime::registerCallback(std::int64_t objectHandle, WendPort port)
{
    auto ref = std::make_shared<CallbackRef>(CallbackRef{objectHandle, port});
    const auto opaque = reinterpret_cast<std::intptr_t>(ref.get());
    std::lock_guard lock(_callbackMutex);
    _callbacks.emplace(opaque, std::move(ref));
    return opaque;
}

std::int64_t Runtime::callbackObject(std::intptr_t opaque) const
{
    std::lock_guard lock(_callbackMutex);
    auto it = _callbacks.find(opaque);
    return it == _callbacks.end() ? 0 : it->second->objectHandle;
}

// Returns shared ownership, so the caller's reference stays valid if another thread drops the
// entry meanwhile.
std::shared_ptr<CallbackRef> Runtime::callback(std::intptr_t opaque) const
{
    std::lock_guard lock(_callbackMutex);
    auto it = _callbacks.find(opaque);
    return it == _callbacks.end() ? nullptr : it->second;
}

void Runtime::dropCallback(std::intptr_t opaque)
{
    std::lock_guard lock(_callbackMutex);
    _callbacks.erase(opaque);
}

// When the message is delivered the entry stays registered; it is erased here only if the post
// fails.
void Runtime::releaseCallback(std::intptr_t opaque)
{
    auto ref = callback(opaque);
    if (!ref)
        return;
    ValueTree tree;
    WendValue *message = tree.array({tree.integer(WEND_CALLBACK_MESSAGE_RELEASE), tree.integer(opaque)});
    if (!post(ref->port, *message))
        dropCallback(opaque); // nobody is left to drop it
}

void Runtime::requestPlatformOperation(std::intptr_t opaque, const PlatformOperationDto &operation,
                                       std::function<void(PlatformAnswer)> done)
{
    auto ref = callback(opaque);
    // Captures `done` by reference, so it sends off whatever `done` holds at the time of the call.
    // Posting instead of calling keeps the handler off the caller's stack and on the engine's
    // thread.
    auto fail = [this, &done](std::string text) {
        boost::asio::post(io(), [done = std::move(done), text = std::move(text)] { done(PlatformAnswer{std::nullopt, text}); });
    };
    if (!ref) {
        fail("the platform call-back is no longer available");
        return;
    }
    std::int32_t callId = 0;
    {
        std::lock_guard lock(_callbackMutex);
        callId = _nextCallId++;
        if (_nextCallId <= 0)
            _nextCallId = 1;
        // Stored before the request is posted, because the answer may come on another thread
        // before post returns.
        _pendingCalls.emplace(callId, std::move(done));
    }
    ValueTree tree;
    WendValue *message = tree.array({tree.integer(WEND_CALLBACK_MESSAGE_REQUEST), tree.integer(opaque),
                                     tree.integer(callId), operationToValue(tree, operation)});
    if (!post(ref->port, *message)) {
        std::function<void(PlatformAnswer)> pending;
        {
            std::lock_guard lock(_callbackMutex);
            auto it = _pendingCalls.find(callId);
            // The entry is gone when an answer or the shutdown took it first; reporting a failure
            // as well would complete the call twice.
            if (it == _pendingCalls.end())
                return;
            pending = std::move(it->second);
            _pendingCalls.erase(it);
        }
        // Moved back because the handler went into the map above and `fail` reads it from here.
        done = std::move(pending);
        fail("the application's handler port is closed");
    }
}

void Runtime::deliverCallbackOutput(std::int32_t callId, const std::uint8_t *data, std::size_t size)
{
    std::function<void(PlatformAnswer)> done;
    {
        std::lock_guard lock(_callbackMutex);
        auto it = _pendingCalls.find(callId);
        if (it == _pendingCalls.end())
            return;
        // Taking the handler out under the lock lets one id complete once; an unknown or repeated
        // id is ignored.
        done = std::move(it->second);
        _pendingCalls.erase(it);
    }
    PlatformAnswer answer;
    try {
        WireReader r(data, size);
        const auto action = r.little<std::uint8_t>();
        if (action == WEND_REPLY_SUCCESS) {
            PlatformOperationResultDto result;
            read(r, result);
            // Leftover bytes mean the two sides disagree on the layout, so the whole answer
            // becomes an error through the catch below.
            if (!r.atEnd())
                throw WireError("trailing bytes after the platform result");
            answer.result = std::move(result);
        } else if (action == WEND_REPLY_ERROR) {
            read(r, answer.error);
        } else {
            answer.error = "unsupported answer action " + std::to_string(action);
        }
    } catch (const std::exception &e) {
        answer.result.reset();
        answer.error = std::string("malformed platform answer: ") + e.what();
    }
    // An error reply may carry an empty text; filling it in means a handler sees either a result
    // or a non-empty error.
    if (answer.error.empty() && !answer.result)
        answer.error = "empty platform answer";
    boost::asio::post(io(), [done = std::move(done), answer = std::move(answer)]() mutable { done(std::move(answer)); });
}

// The other builders start from this one. Each value has its own allocation, so pointers handed
// out earlier stay valid while the list grows.
WendValue *ValueTree::null()
{
    auto v = std::make_unique<WendValue>();
    v->type = WEND_VALUE_NULL;
    _values.push_back(std::move(v));
    return _values.back().get();
}

WendValue *ValueTree::boolean(bool b)
{
    WendValue *v = null();
    v->type = WEND_VALUE_BOOL;
    v->value.as_bool = b;
    return v;
}

WendValue *ValueTree::integer(std::int64_t i)
{
    WendValue *v = null();
    v->type = WEND_VALUE_INT64;
    v->value.as_int64 = i;
    return v;
}

WendValue *ValueTree::text(const std::string &s)
{
    // The copy is boxed because a short string may keep its characters inside the object, and
    // would move with them when the list grows.
    _texts.push_back(std::make_unique<std::string>(s));
    WendValue *v = null();
    v->type = WEND_VALUE_STRING;
    v->value.as_string = _texts.back()->c_str();
    return v;
}

WendValue *ValueTree::bytes(const std::vector<std::uint8_t> &b)
{
    _texts.push_back(std::make_unique<std::string>(b.begin(), b.end()));
    WendValue *v = null();
    v->type = WEND_VALUE_BYTES;
    v->value.as_bytes.length = static_cast<std::int64_t>(b.size());
    v->value.as_bytes.data = reinterpret_cast<const std::uint8_t *>(_texts.back()->data());
    return v;
}

WendValue *ValueTree::array(std::vector<WendValue *> items)
{
    // Only the pointer list is owned here; the items must belong to this tree or outlive it.
    _arrays.push_back(std::make_unique<std::vector<WendValue *>>(std::move(items)));
    WendValue *v = null();
    v->type = WEND_VALUE_ARRAY;
    v->value.as_array.length = static_cast<std::int64_t>(_arrays.back()->size());
    v->value.as_array.values = _arrays.back()->data();
    return v;
}

namespace {

WendValue *toValue(ValueTree &t, bool v) { return t.boolean(v); }
WendValue *toValue(ValueTree &t, std::uint32_t v) { return t.integer(v); }
WendValue *toValue(ValueTree &t, const std::string &v) { return t.text(v); }
WendValue *toValue(ValueTree &t, const std::vector<std::uint8_t> &v) { return t.bytes(v); }
WendValue *toValue(ValueTree &t, const std::vector<std::string> &v)
{
    std::vector<WendValue *> items;
    for (const auto &s : v)
        items.push_back(t.text(s));
    return t.array(std::move(items));
}
WendValue *toValue(ValueTree &t, PlatformOperationKindDto v) { return t.integer(static_cast<std::int64_t>(v)); }
WendValue *toValue(ValueTree &t, CommitProfileDto v) { return t.integer(static_cast<std::int64_t>(v)); }
// The overloads for plain types stand above, where lookup from this template finds them. An empty
// optional still yields a null item, so later fields keep their positions.
template<typename T>
WendValue *toValue(ValueTree &t, const std::optional<T> &v)
{
    return v ? toValue(t, *v) : t.null();
}

} // namespace

WendValue *operationToValue(ValueTree &tree, const PlatformOperationDto &v)
{
    std::vector<WendValue *> items;
// Expanded once per field of the record's list, so the array follows the order of that list.
#define WEND_ITEM(K, name) items.push_back(toValue(tree, v.name));
    WEND_RECORD_PlatformOperationDto(WEND_ITEM)
#undef WEND_ITEM
    return tree.array(std::move(items));
}

} // namespace wend
