/*
 * Test doubles that let a test steer the controller one step at a time. Streams keep the writer of
 * each subscription, so a push from the test goes straight to the subscribers. Gated operations
 * that record a call do so before they wait, and read their failure settings after the gate, so a
 * test can see that the step was reached and still choose its outcome. Archiver and clock can
 * share one time value through a pointer. The producers capture their stream object, so a fake
 * must outlive the subscriptions made from it.
 */
#pragma once

// Recording fakes of the services the device-transfer controller uses. Every stream is fed by
// hand and delivers at once; every operation that a test needs to hold open waits on a gate.
#include "channel/one_shot.h"
#include "core/errors.h"
#include "core/subscription.h"
#include "infrastructure/device_directory/device_group_repository.h"
#include "infrastructure/presence/peer_presence_repository.h"
#include "infrastructure/presence/presence_lifecycle_control.h"
#include "infrastructure/transfer/transfer_session_repository.h"
#include "infrastructure/zip64/folder_archive_repository.h"
#include "modules/peer_transfer/controllers/outgoing_transfer_history.h"
#include "modules/peer_transfer/controllers/peer_transfer_clock.h"
#include "modules/peer_transfer/services/resumable_transfer_coordinator.h"
#include "modules/peer_transfer/services/shared_file_coordinator.h"
#include "modules/peer_transfer/services/shared_file_inbox.h"
#include "support/fake_file_picker.h"
#include "support/gate.h"
#include "support/quiet_peer_presence_repository.h"

#include <QCoroTimer>
#include <QHash>
#include <QPointer>
#include <QSet>
#include <QStringList>

#include <chrono>
#include <deque>
#include <exception>
#include <memory>
#include <optional>

namespace wendro::test {

using namespace wendro::peer_transfer;

// A hand-fed stream: every subscriber gets what is emitted after it subscribed.
template<typename T>
class HandStream {
public:
    // Counts the call, then starts a producer that registers its writer and waits. An item pushed
    // before the writer is registered is lost to that subscriber, because nothing is replayed.
    core::Subscription<T> subscribe()
    {
        ++subscriptions;
        return core::subscribe<T>([this](core::StreamWriter<T> out) -> QCoro::Task<void> {
            // The writer is stored outside the coroutine so that push() can reach it later.
            auto writer = std::make_shared<core::StreamWriter<T>>(out);
            _writers.push_back(writer);
            // Nothing in this class sets the event, so the producer never ends of its own accord.
            co_await out.wait(_end);
        });
    }
    void push(const T &item)
    {
        for (auto &writer : _writers)
            writer->deliver(item);
    }
    // Grows with each subscribe() and never goes down, so it counts subscriptions made, not those
    // still open.
    int subscriptions = 0;

private:
    std::vector<std::shared_ptr<core::StreamWriter<T>>> _writers;
    channel::OneShotEvent _end;
};

// A stream whose producer can be made to fail.
template<typename T>
class FailableStream {
public:
    // Works like HandStream until fail() is called; then the producer wakes and ends with the
    // stored error, which is how the subscriber comes to see the failure.
    core::Subscription<T> subscribe()
    {
        ++subscriptions;
        return core::subscribe<T>([this](core::StreamWriter<T> out) -> QCoro::Task<void> {
            auto writer = std::make_shared<core::StreamWriter<T>>(out);
            _writers.push_back(writer);
            // The wait uses a copy held in the coroutine frame, while the error is read from the
            // stream object after waking.
            channel::OneShotEvent stop = _stop;
            co_await out.wait(stop);
            if (_error)
                std::rethrow_exception(_error);
        });
    }
    void push(const T &item)
    {
        for (auto &writer : _writers)
            writer->deliver(item);
    }
    void fail(std::exception_ptr error)
    {
        // The error has to be stored before the event is set, because a producer that wakes reads
        // it to decide between throwing and ending quietly.
        _error = error;
        _stop.set({});
    }
    int subscriptions = 0;

private:
    std::vector<std::shared_ptr<core::StreamWriter<T>>> _writers;
    channel::OneShotEvent _stop;
    std::exception_ptr _error;
};

// Builds an error with its three flags always present in the details, also when they are false.
// The message is derived from the code: "io" gives "raw io", so a test can tell whether raw text
// reached the user.
inline core::PlatformException platformError(const QString &code, bool retryable = false, bool consumed = false,
                                             bool rejected = false)
{
    channel::ChannelMap details;
    details.insert(QStringLiteral("retryable"), channel::ChannelValue(retryable));
    details.insert(QStringLiteral("tokenConsumed"), channel::ChannelValue(consumed));
    details.insert(QStringLiteral("offerRejected"), channel::ChannelValue(rejected));
    return core::PlatformException(code, QStringLiteral("raw ") + code, details);
}

// A discovered device at a fixed address.
inline NearbyPeer nearbyPeer(const QString &id, const QString &name, PeerAvailability availability = PeerAvailability::ready,
                             PeerTrustStatus trust = PeerTrustStatus::known, PeerPlatform platform = PeerPlatform::macos)
{
    // Two peers built here differ only in what the caller passes; host and port are the same for
    // both, so tests must tell them apart by id.
    NearbyPeer p;
    p.deviceId = id;
    p.displayName = name;
    p.availability = availability;
    p.trustStatus = trust;
    p.platform = platform;
    p.endpointHost = QStringLiteral("10.0.0.2");
    p.endpointPort = 4000;
    return p;
}

class FakeSessions : public TransferSessionRepository {
public:
    core::Subscription<TransferSnapshot> watch() override { return snapshots.subscribe(); }
    QCoro::Task<void> cancel() override
    {
        // Counted before the error is thrown, so a failing cancel is recorded too.
        ++cancels;
        if (cancelError)
            std::rethrow_exception(cancelError);
        co_return;
    }
    QCoro::Task<void> releaseSource(TransferFile file) override
    {
        // The token is noted before the gate: a test can see that the release began while it is
        // still held open.
        released.append(file.sourceToken);
        co_await releaseGate.pass();
        // The error stays set after it is thrown, so later releases fail as well until the test
        // clears it.
        if (releaseError)
            std::rethrow_exception(releaseError);
    }
    QCoro::Task<void> dispose() override { co_return; }

    HandStream<TransferSnapshot> snapshots;
    QStringList released;
    int cancels = 0;
    std::exception_ptr cancelError;
    std::exception_ptr releaseError;
    Gate releaseGate;
};

// Browsing and cancel calls share one ordered log, while offers and quick texts have lists of
// their own. An offer waits at offerGate and ends with a capability or with offerError.
class FakePresence : public QuietPeerPresenceRepository {
public:
    QCoro::Task<void> startBrowsing() override
    {
        calls.append(QStringLiteral("startBrowsing"));
        co_return;
    }
    QCoro::Task<void> stopBrowsing() override
    {
        calls.append(QStringLiteral("stopBrowsing"));
        co_return;
    }
    core::Subscription<QList<NearbyPeer>> watchNearbyPeers() override { return peers.subscribe(); }
    QCoro::Task<TransferCapability> sendOffer(TransferFile file, NearbyPeer peer) override
    {
        offers.append(file);
        offerPeers.append(peer);
        // True exactly while the offer is between its start and the far side of the gate;
        // cancelOutgoingOffer() acts on the offer only in that span.
        offerPending = true;
        co_await offerGate.pass();
        offerPending = false;
        // Taking the error out while reading it makes it count for one offer: the next one
        // succeeds unless a new error is set.
        if (std::exception_ptr error = std::exchange(offerError, nullptr))
            std::rethrow_exception(error);
        co_return TransferCapability{};
    }
    QCoro::Task<void> cancelOutgoingOffer() override
    {
        calls.append(QStringLiteral("cancelOutgoingOffer"));
        // Cancelling a waiting offer makes it fail with "cancelled", replacing any error the test
        // had set. The error must be in place before the gate opens, since the offer reads it on
        // waking. Without a waiting offer, only the call is logged.
        if (offerPending) {
            offerError = std::make_exception_ptr(core::PlatformException(QStringLiteral("cancelled"), QStringLiteral("cancelled")));
            offerGate.open();
        }
        co_return;
    }
    QCoro::Task<TransferCapability> acceptOffer(ReceiveDestination, QString) override { co_return TransferCapability{}; }
    QCoro::Task<void> sendQuickText(NearbyPeer peer, QString text) override
    {
        // Logged as device id, equals sign and text, so "hi" sent to "d1" reads "d1=hi". Failing
        // sends are logged too, as the check comes after the gate.
        quickTexts.append(peer.deviceId + QLatin1Char('=') + text);
        co_await quickTextGate.pass();
        // Failure is chosen per device, so one group send can succeed for some members and fail
        // for others.
        if (failingQuickTextDevices.contains(peer.deviceId))
            throw platformError(quickTextFailureCodes.value(peer.deviceId, QStringLiteral("io")));
        co_return;
    }

    FailableStream<QList<NearbyPeer>> peers;
    QList<TransferFile> offers;
    QList<NearbyPeer> offerPeers;
    bool offerPending = false;
    Gate offerGate;
    Gate quickTextGate;
    std::exception_ptr offerError;
    QStringList calls;
    QStringList quickTexts;
    QSet<QString> failingQuickTextDevices;
    // The code a failing device's refusal carries ("io" when none is given).
    QHash<QString, QString> quickTextFailureCodes;
};

class FakeLifecycle : public PresenceLifecycleControl {
public:
    QCoro::Task<void> start() override
    {
        ++starts;
        co_return;
    }
    // Like the lifecycle: the switch moves at once and goes back when the change fails.
    QCoro::Task<void> setReceiveEnabled(bool enabled) override
    {
        switches.append(enabled);
        const bool previous = _receiveEnabled;
        // With switchError set, observers are told twice: turning the switch from on to off first
        // shows off, then on again. The active flag is passed through unchanged.
        setState(enabled, _active);
        if (switchError) {
            setState(previous, _active);
            std::rethrow_exception(switchError);
        }
        co_return;
    }
    QCoro::Task<void> updateDeviceAlias(QString name) override
    {
        // The name is logged as it was passed, while the saved one is trimmed: " Desk " is logged
        // with its spaces and stored as "Desk".
        aliasCalls.append(name);
        // Saving and failing are set apart from each other. With aliasSaves and aliasError both
        // set, the new name is stored and announced although the call throws; with neither, the
        // call ends without a change.
        if (aliasSaves) {
            _deviceName = name.trimmed();
            _custom = true;
            notify();
        }
        if (aliasError)
            std::rethrow_exception(aliasError);
        co_return;
    }
    QCoro::Task<void> restoreSystemDeviceName() override
    {
        // A marker in the same log as the names, so the order of renames and restores can be
        // checked. The restore goes through whatever aliasSaves says, and an aliasError is thrown
        // after it.
        aliasCalls.append(QStringLiteral("<restore>"));
        _custom = false;
        _deviceName = QStringLiteral("host");
        notify();
        if (aliasError)
            std::rethrow_exception(aliasError);
        co_return;
    }
    bool receiveSupported() const override { return supported; }
    bool aliasIsCustom() const override { return _custom; }
    const QString &deviceName() const override { return _deviceName; }
    bool receiveEnabled() const override { return _receiveEnabled; }
    bool active() const override { return _active; }
    void observeState(QObject *context, std::function<void()> changed) override
    {
        // The QPointer turns null when the context object is destroyed, which is how notify()
        // knows to skip that observer. The entry itself stays in the list.
        _observers.append({QPointer<QObject>(context), std::move(changed)});
    }

    // Notifies even when both values are the same as before, so an observer has to cope with
    // repeated notices.
    void setState(bool receiveEnabled, bool active)
    {
        _receiveEnabled = receiveEnabled;
        _active = active;
        notify();
    }
    void setName(const QString &name, bool custom)
    {
        _deviceName = name;
        _custom = custom;
        notify();
    }
    void notify()
    {
        for (const auto &[context, changed] : _observers) {
            if (context)
                changed();
        }
    }

    int starts = 0;
    bool supported = true;
    QList<bool> switches;
    std::exception_ptr switchError;
    QStringList aliasCalls;
    bool aliasSaves = true;
    std::exception_ptr aliasError;
    // These four can be set directly to prepare a state without a notice; setState() and setName()
    // change them and notify.
    bool _custom = false;
    QString _deviceName = QStringLiteral("host");
    bool _receiveEnabled = true;
    bool _active = true;

private:
    QList<std::pair<QPointer<QObject>, std::function<void()>>> _observers;
};

class FakeArchiver : public FolderArchiver {
public:
    // One progress report, with the absolute time the clock is to show when it is delivered.
    struct Report {
        qint64 atMicros;
        double value;
        QString text;
    };

    // Plays all reports first, then waits at the gate, so a held build has already delivered its
    // progress. After the gate a set error wins over a cancel, and a cancel wins over the finished
    // archive.
    QCoro::Task<TransferFile> createArchive(TransferFile folder, FolderZip64Builder::CancelCheck isCancelled,
                                            FolderZip64Builder::Progress onProgress) override
    {
        ++builds;
        for (const Report &report : reports) {
            // The time is assigned, not added: reports at 1000 and 1500 leave the clock at 1500.
            // Set before the callback runs, it is what the receiver reads as the current time.
            if (clockNow)
                *clockNow = report.atMicros;
            onProgress(report.value, report.text);
        }
        co_await gate.pass();
        if (error)
            std::rethrow_exception(error);
        if (honoursCancel && isCancelled())
            throw FolderZip64Cancelled();
        TransferFile archive;
        archive.displayName = folder.displayName + QStringLiteral(".zip");
        // Numbered from the count of builds, which rises at the start: the first archive is
        // "archive-token-1". The token therefore tells a rebuilt archive from an earlier one.
        archive.sourceToken = QStringLiteral("archive-token-%1").arg(builds);
        archive.sizeBytes = 4242;
        archive.mediaType = QStringLiteral("application/zip");
        co_return archive;
    }

    int builds = 0;
    // False: the archive is finished even though the send was cancelled meanwhile.
    bool honoursCancel = true;
    QList<Report> reports;
    // May point at FakeClock::now, which has the same type and unit; it is not owned. With null
    // the reports leave the time alone.
    qint64 *clockNow = nullptr;
    Gate gate;
    std::exception_ptr error;
};

// Writes all its calls to one ordered log, with "-" standing for an absent id. A begin without a
// transfer id reads "begin:-".
class FakeHistory : public OutgoingTransferHistory {
public:
    QCoro::Task<QString> beginOutgoing(TransferFile file, NearbyPeer, std::optional<QString> transferId) override
    {
        calls.append(QStringLiteral("begin:") + transferId.value_or(QStringLiteral("-")));
        co_await gate.pass();
        // The row id comes from the file name, so "a.txt" gives "history-a.txt" and later log
        // entries show which file they belong to.
        co_return QStringLiteral("history-") + file.displayName;
    }
    void finishFailure(std::optional<QString> historyId, QString code, std::optional<QString>) override
    {
        calls.append(QStringLiteral("finish:%1:%2").arg(historyId.value_or(QStringLiteral("-")), code));
    }
    // Rethrows the error to read its code; errors of other types are logged as "internal". The
    // pointer must hold an exception, as rethrowing a null one is undefined.
    void finishFailureFromError(std::optional<QString> historyId, std::exception_ptr error) override
    {
        QString code = QStringLiteral("internal");
        try {
            std::rethrow_exception(error);
        } catch (const core::PlatformException &platform) {
            code = platform.code();
        } catch (...) {
        }
        calls.append(QStringLiteral("finishError:%1:%2").arg(historyId.value_or(QStringLiteral("-")), code));
    }
    QCoro::Task<void> discard(std::optional<QString> historyId) override
    {
        calls.append(QStringLiteral("discard:") + historyId.value_or(QStringLiteral("-")));
        co_return;
    }

    QStringList calls;
    Gate gate;
};

class FakeResumable : public ResumableTransferCoordinator {
public:
    QCoro::Task<TransferFile> beginOutgoing(TransferFile file, NearbyPeer) override
    {
        ++begins;
        co_await gate.pass();
        // Each begin hands out the same transferId, so a test that needs different ids must change
        // the field between sends.
        co_return file.copyWithResume(transferId);
    }
    QCoro::Task<void> abandon(std::optional<QString> id) override
    {
        abandoned.append(id.value_or(QStringLiteral("-")));
        co_return;
    }

    QString transferId = QStringLiteral("0123456789abcdef0123456789abcdef");
    int begins = 0;
    QStringList abandoned;
    Gate gate;
};

class FakeGroups : public device_groups::DeviceGroupRepository {
    // The functions that throw this are no coroutines, so the error leaves the call itself and not
    // the awaited task. An unexpected use shows up even when the result is never awaited.
    static core::StateError unused() { return core::StateError(QStringLiteral("not used by the controller")); }

public:
    QCoro::Task<void> initialize() override { co_return; }
    QCoro::Task<QList<device_groups::DeviceGroup>> loadGroups() override
    {
        // Counted before the gate; the error flag and the list are read after it. A test can thus
        // change the groups while a load waits and see the new ones returned.
        ++groupLoads;
        co_await groupGate.pass();
        if (groupError)
            throw core::StateError(QStringLiteral("groups unreadable"));
        co_return groups;
    }
    QCoro::Task<QList<device_groups::DeviceGroupMember>> loadMembers(QString groupId) override
    {
        co_await memberGate.pass();
        if (memberError)
            throw core::StateError(QStringLiteral("members unreadable"));
        QList<device_groups::DeviceGroupMember> list;
        // Only the device id is filled in. A group without an entry in the map yields an empty
        // list, not an error.
        for (const QString &id : members.value(groupId)) {
            device_groups::DeviceGroupMember member;
            member.device.deviceId = id;
            list.append(member);
        }
        co_return list;
    }
    QCoro::Task<void> dispose() override { co_return; }
    bool changesOpen() const override { return true; }

    // Not used by the transfer controller.
    QCoro::Task<QList<device_groups::KnownDevice>> loadKnownDevices() override { throw unused(); }
    QCoro::Task<device_groups::DeviceGroup> createGroup(QString) override { throw unused(); }
    QCoro::Task<void> renameGroup(QString, QString) override { throw unused(); }
    QCoro::Task<void> deleteGroup(QString) override { throw unused(); }
    QCoro::Task<void> addMembers(QString, QStringList) override { throw unused(); }
    QCoro::Task<void> removeMember(QString, QString) override { throw unused(); }
    QCoro::Task<void> upsertNearbyDevices(QList<NearbyPeer>) override { throw unused(); }
    QCoro::Task<void> importTrustedDevices(QList<TrustedPeerIdentity>) override { throw unused(); }

    // One change event, as the store sends after a write.
    void pushChange() { Q_EMIT changes(); }
    // Counts the connections to the signal at this moment, so it falls again when a listener
    // disconnects.
    int changeSubscriptions() const { return receivers(SIGNAL(changes())); }

    QList<device_groups::DeviceGroup> groups;
    QHash<QString, QStringList> members;
    bool groupError = false;
    bool memberError = false;
    int groupLoads = 0;
    Gate groupGate;
    Gate memberGate;
};

// Hands out files in the order they were queued and answers empty without waiting once the queue
// has run out.
class QueueInbox : public SharedFileInbox {
public:
    QCoro::Task<std::optional<TransferFile>> takeSharedFile() override
    {
        if (queue.isEmpty())
            co_return std::nullopt;
        co_return queue.takeFirst();
    }
    void dispose() override {}
    QList<TransferFile> queue;
};

// Time moves only when a test or a pause moves it; the periodic tick fires on request.
class FakeClock : public PeerTransferClock {
public:
    qint64 nowMicros() const override { return now; }
    QCoro::Task<void> pause(std::chrono::milliseconds duration) override
    {
        ++pauses;
        // The pause costs fake time only: 250 ms adds 250'000 to now, while the test hardly waits.
        now += std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
        // Called with the number of the pause, starting at 1, after time has moved and before the
        // caller goes on. A test can change its surroundings at exactly the nth pause.
        if (onPause)
            onPause(pauses);
        // Going through the event loop lets queued events run, as they would during a real pause.
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    }
    // The returned handle owns the tick: destroying it stops the ticking. One tick is held at a
    // time, so a second start replaces the first. The clock must outlive the handle, because the
    // destroyed handler writes to the clock.
    std::unique_ptr<QObject> startPeriodic(std::chrono::milliseconds period, std::function<void()> tick) override
    {
        periodMs = static_cast<int>(period.count());
        auto handle = std::make_unique<QObject>();
        _tick = std::move(tick);
        _handle = handle.get();
        QObject::connect(handle.get(), &QObject::destroyed, handle.get(), [this] {
            _tick = {};
            _handle = nullptr;
        });
        return handle;
    }
    bool ticking() const { return static_cast<bool>(_tick); }
    // Moves time on by the period and fires the tick.
    void advanceAndTick(qint64 micros)
    {
        // The step comes from the caller in microseconds and not from periodMs, which is in
        // milliseconds: one 500 ms period is 500'000. Time moves even when no tick is set.
        now += micros;
        if (_tick)
            _tick();
    }

    // A thousand seconds in microseconds, so a test can also use times before the start without
    // going below zero.
    qint64 now = 1'000'000'000;
    int pauses = 0;
    int periodMs = 0;
    std::function<void(int)> onPause;

private:
    std::function<void()> _tick;
    QObject *_handle = nullptr;
};

} // namespace wendro::test
