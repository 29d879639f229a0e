/*
 * Turns the fakes' immediate answers into waits that a test ends by hand. Every override takes the
 * same path: it raises its counter, waits at its own gate, and then calls the base fake and awaits
 * the task that returns. A test closes a gate, starts the controller's work, sees from the counter
 * that the call has come in, checks the state in between and opens the gate again. As the base
 * call starts after the gate, an answer or error set on the fake during the wait still counts.
 */
#pragma once

// The recording fakes of controller_fakes.h with a gate in front of each call that those answer
// at once, so that a test can hold the device-transfer controller at any of its waits. Each
// counts its calls when they are made, before the gate; what the fake records comes after it.
#include "controller_fakes.h"

namespace wendro::test {

class GatedSessions : public FakeSessions {
public:
    QCoro::Task<void> cancel() override
    {
        // A QCoro task starts running as soon as it is called, so the count has already risen when
        // the caller gets the task back, even with the gate closed.
        ++cancelCalls;
        co_await cancelling.pass();
        QCoro::Task<void> cancelled = FakeSessions::cancel();
        co_await std::move(cancelled);
    }

    Gate cancelling;
    int cancelCalls = 0;
};

class GatedPresence : public FakePresence {
public:
    QCoro::Task<void> startBrowsing() override
    {
        ++browseCalls;
        co_await browsing.pass();
        QCoro::Task<void> started = FakePresence::startBrowsing();
        co_await std::move(started);
    }
    QCoro::Task<void> stopBrowsing() override
    {
        ++stopBrowseCalls;
        co_await stoppingBrowsing.pass();
        QCoro::Task<void> stopped = FakePresence::stopBrowsing();
        co_await std::move(stopped);
    }
    QCoro::Task<void> cancelOutgoingOffer() override
    {
        ++cancelOfferCalls;
        co_await cancellingOffer.pass();
        QCoro::Task<void> cancelled = FakePresence::cancelOutgoingOffer();
        co_await std::move(cancelled);
    }

    // One gate for each call, so that a stop can be held while a start goes through, or the other
    // way round.
    Gate browsing, stoppingBrowsing, cancellingOffer;
    int browseCalls = 0, stopBrowseCalls = 0, cancelOfferCalls = 0;
};

class GatedLifecycle : public FakeLifecycle {
public:
    QCoro::Task<void> setReceiveEnabled(bool enabled) override
    {
        ++switchCalls;
        co_await switching.pass();
        QCoro::Task<void> switched = FakeLifecycle::setReceiveEnabled(enabled);
        co_await std::move(switched);
    }
    QCoro::Task<void> updateDeviceAlias(QString name) override
    {
        ++aliasUpdateCalls;
        co_await naming.pass();
        // The name was taken by value and so outlives the wait in the coroutine's own frame; this
        // is its last use, so it can be moved on.
        QCoro::Task<void> named = FakeLifecycle::updateDeviceAlias(std::move(name));
        co_await std::move(named);
    }

    Gate switching, naming;
    int switchCalls = 0, aliasUpdateCalls = 0;
};

class GatedHistory : public FakeHistory {
public:
    QCoro::Task<void> discard(std::optional<QString> historyId) override
    {
        ++discardCalls;
        co_await discarding.pass();
        QCoro::Task<void> discarded = FakeHistory::discard(std::move(historyId));
        co_await std::move(discarded);
    }

    Gate discarding;
    int discardCalls = 0;
};

class GatedResumable : public FakeResumable {
public:
    QCoro::Task<void> abandon(std::optional<QString> id) override
    {
        ++abandonCalls;
        co_await abandoning.pass();
        QCoro::Task<void> abandonedTask = FakeResumable::abandon(std::move(id));
        co_await std::move(abandonedTask);
    }

    Gate abandoning;
    int abandonCalls = 0;
};

class GatedClock : public FakeClock {
public:
    QCoro::Task<void> pause(std::chrono::milliseconds duration) override
    {
        ++pauseCalls;
        co_await pausing.pass();
        QCoro::Task<void> paused = FakeClock::pause(duration);
        co_await std::move(paused);
    }

    Gate pausing;
    int pauseCalls = 0;
};

} // namespace wendro::test
