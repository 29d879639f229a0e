/*
 * Each request is tied to a generation number that cancel() advances, so a timer callback carrying
 * an older number is dropped even if it still runs. request() clears the previous state and calls
 * start(), which asks the window for attention and arms the timer; timerFired() then replaces that
 * request once. Activation, or a timer that finds the window in view, ends in cancel().
 */
#include "host/platform/incoming_transfer_attention.h"

namespace wendro::host {

IncomingTransferAttention::IncomingTransferAttention(std::unique_ptr<AttentionTimer> timer,
                                                     std::function<bool()> isClosed)
    : _timer(std::move(timer)), _isClosed(std::move(isClosed))
{
}

IncomingTransferAttention::~IncomingTransferAttention()
{
    // The timer callback and the window's observer both capture this object, so both are detached
    // before the members go.
    if (_timer)
        _timer->cancel();
    if (_window)
        _window->setActivationObserver({});
}

void IncomingTransferAttention::setWindow(AttentionWindow *window)
{
    if (_window)
        _window->setActivationObserver({});
    _window = window;
    if (_window)
        _window->setActivationObserver([this](bool active) { activationChanged(active); });
}

void IncomingTransferAttention::request()
{
    cancel();
    if (_isClosed() || !_window)
        return;
    if (userSeesWindow())
        return;
    // In the background, or in front with the window minimized: no window manager hands the
    // focus away on request, so the attention starts at once in both cases.
    start(_generation);
}

bool IncomingTransferAttention::userSeesWindow() const
{
    return _window->isApplicationActive() && !_window->isMinimized();
}

void IncomingTransferAttention::start(std::uint64_t generation)
{
    // With generation 5 current and started, a second start(5) stops here, and so does start(4):
    // one request() never asks twice at once.
    if (generation != _generation || _startedGeneration == generation || _isClosed() || !_window)
        return;
    if (userSeesWindow())
        return;
    _startedGeneration = generation;
    _becomeActiveObserver = generation;
    _requestIDs.insert(_window->requestAttention());
    if (_timer) {
        _timerArmed = true;
        _timer->start(kRepeatDelay, [this, generation] { timerFired(generation); });
    }
}

void IncomingTransferAttention::timerFired(std::uint64_t generation)
{
    if (generation != _generation)
        return;
    _timerArmed = false;
    if (!_window || userSeesWindow()) {
        cancel();
        return;
    }
    // The first request is withdrawn before the second is made, so one id is held at a time. The
    // timer is not armed again.
    cancelRequests();
    _requestIDs.insert(_window->requestAttention());
}

void IncomingTransferAttention::activationChanged(bool active)
{
    // Becoming active counts only after start() has run for the current generation; cancel()
    // clears the mark, so later activations do nothing.
    if (active && _becomeActiveObserver && *_becomeActiveObserver == _generation)
        cancel();
}

void IncomingTransferAttention::cancel()
{
    ++_generation;
    _startedGeneration.reset();
    if (_timer)
        _timer->cancel();
    _timerArmed = false;
    _becomeActiveObserver.reset();
    cancelRequests();
}

void IncomingTransferAttention::cancelRequests()
{
    if (_window) {
        for (int id : std::as_const(_requestIDs))
            _window->cancelAttention(id);
    }
    _requestIDs.clear();
}

} // namespace wendro::host
