#include "host/platform/incoming_transfer_attention.h"

namespace wendro::host {

IncomingTransferAttention::IncomingTransferAttention(std::unique_ptr<AttentionTimer> timer,
                                                     std::function<bool()> isClosed)
    : _timer(std::move(timer)), _isClosed(std::move(isClosed))
{
}

IncomingTransferAttention::~IncomingTransferAttention()
{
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
    const bool minimized = _window->isMinimized();
    const bool active = _window->isApplicationActive();
    if (active && !minimized)
        return;
    const std::uint64_t generation = _generation;
    if (!active) {
        start(generation);
        return;
    }
    // In front but minimized: wait for the program to resign, which deactivating brings about.
    _resignObserver = generation;
    _window->deactivate();
}

void IncomingTransferAttention::start(std::uint64_t generation)
{
    if (generation != _generation || _startedGeneration == generation || _isClosed() || !_window)
        return;
    if (_window->isApplicationActive())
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
    if (!_window || _window->isApplicationActive()) {
        cancel();
        return;
    }
    cancelRequests();
    _requestIDs.insert(_window->requestAttention());
}

void IncomingTransferAttention::activationChanged(bool active)
{
    if (!active) {
        if (_resignObserver && *_resignObserver == _generation) {
            const std::uint64_t generation = *_resignObserver;
            _resignObserver.reset();
            start(generation);
        }
        return;
    }
    if (_becomeActiveObserver && *_becomeActiveObserver == _generation)
        cancel();
}

void IncomingTransferAttention::cancel()
{
    ++_generation;
    _startedGeneration.reset();
    if (_timer)
        _timer->cancel();
    _timerArmed = false;
    _resignObserver.reset();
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
