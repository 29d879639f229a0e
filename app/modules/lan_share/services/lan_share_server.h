#pragma once

// Serves one prepared file or folder archive over plain HTTP on the local network, one link at a
// time, with byte ranges, per-device download records and the limits of the link-sharing
// protocol. Everything but the copying of body bytes runs on the UI thread.
// moc cannot parse the coroutine headers or the transfer records and needs none of their
// declarations.
#ifndef Q_MOC_RUN
#include "core/clock.h"
#include "modules/lan_share/domain/lan_share_records.h"
#include "core/serial_chain.h"
#include "l10n/app_l10n.h"
#include "modules/lan_share/services/lan_share_connection.h"
#include "modules/lan_share/services/lan_share_download_record_state.h"
#include "modules/lan_share/services/lan_share_log.h"
#include "modules/lan_share/services/lan_share_source_repository.h"
#include "core/task_scope.h"

#include <QCoroTask>
#endif
#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QTimer>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>

class QSocketNotifier;

namespace wendro::lan_share {

// Listens on every IPv4 address and hands each accepted descriptor to `admit` before any socket
// object is made for it, so that a refused connection costs one close. It takes at most
// kAcceptsPerTurn connections per turn of the event loop: the listening socket is watched level-
// triggered, so the rest wait for the next turn, after the timers, input and painting the same
// thread owes the window, however fast a flood connects again.
class LanShareListener : public QObject {
public:
    static constexpr int kAcceptsPerTurn = 32;
    static constexpr std::chrono::milliseconds kPauseWithoutDescriptors{100};
    using Admit = std::function<void(int descriptor)>;

    LanShareListener(Admit admit, QObject *parent);
    ~LanShareListener() override;
    // Binds 0.0.0.0 on a port the system chooses; the system's error text when it cannot.
    std::optional<QString> listen(int backlog);
    quint16 port() const { return _port; }
    // Closes the port: connections not yet taken are refused by the system.
    void close();

private:
    void _acceptSome();

    Admit _admit;
    int _fd = -1;
    quint16 _port = 0;
    QSocketNotifier *_notifier = nullptr;
    QTimer _resume;
    bool _outOfDescriptorsLogged = false;
};

// Rate windows follow the monotonic clock; the link's lifetime follows the boot clock, which runs
// on while the machine sleeps, so a link ends on time after a suspend; the wall clock gives the
// times shown.
struct LanShareClock {
    std::function<std::chrono::steady_clock::time_point()> monotonic = [] { return std::chrono::steady_clock::now(); };
    std::function<std::chrono::nanoseconds()> sinceBoot = &core::sinceBoot;
    core::WallClock wall = &core::systemTime;
};

class LanShareServer : public QObject {
    Q_OBJECT

public:
    static constexpr int kDeviceLimit = 5;
    static constexpr int kDownloadLimit = 5;
    static constexpr std::chrono::seconds kLinkLifetime{1800};
    static constexpr int kRateLimitRequests = 120;
    static constexpr std::chrono::seconds kRateLimitWindow{60};
    static constexpr std::chrono::milliseconds kProgressInterval{250};
    // How often an active link compares its end with the boot clock: timers follow the monotonic
    // clock, so one timer for the whole lifetime would fire late by the time the machine slept.
    static constexpr std::chrono::milliseconds kExpiryCheckInterval{1000};

    // The messages of the language current at the call.
    using Messages = std::function<const l10n::AppLocalizations &()>;
    using ActiveDownloadsCallback = std::function<void(bool)>;
    using Clock = LanShareClock;

    LanShareServer(std::shared_ptr<LanShareSourceRepository> sources, ActiveDownloadsCallback onActiveDownloads,
                   Messages messages = &l10n::appL10n, Clock clock = {}, LanShareServerLimits limits = {},
                   QObject *parent = nullptr);
    ~LanShareServer() override;

    // Binds a new link on every local IPv4 address; `address` only forms the URL.
    QCoro::Task<LanShareSession> start(LanNetworkAddress address, PreparedLanShareSource prepared);
    // Single-flight; does nothing when no link is active and no server is bound.
    QCoro::Task<void> stop(LanShareStopReason reason);
    // Once: stops with `disposed`, closes the snapshot stream and waits until every request
    // being handled has ended.
    QCoro::Task<void> dispose();

    bool isActive() const { return _active; }
    bool isDisposed() const { return _disposed; }
    // The bound port; 0 while none is bound.
    quint16 port() const;
    LanShareServerSnapshot snapshot() const;

Q_SIGNALS:
    // The snapshot stream: delivered synchronously to every listener at each change.
    void snapshots(const wendro::lan_share::LanShareServerSnapshot &snapshot);

private:
    struct Response;
    struct HttpProblem;

    // One connection the listener accepted, taken or refused before any socket object is made.
    void _onIncoming(int descriptor);
    void _onRequest(LanShareConnection *connection, LanShareRequest request);
    void _onOversizedHead(LanShareConnection *connection);
    QCoro::Task<void> _handle(QPointer<LanShareConnection> connection, LanShareRequest request);
    // `response` by reference: it lives in _handle's frame, which awaits these at once.
    QCoro::Task<void> _handleShareRoute(QPointer<LanShareConnection> connection, LanShareRequest request, Response &response,
                                        QStringList segments, QString clientAddress);
    QCoro::Task<void> _handleDownload(QPointer<LanShareConnection> connection, LanShareRequest request, Response &response,
                                      QString clientAddress);
    struct Download;
    // _handleDownload's steps. `download` by reference: it lives in _handleDownload's frame,
    // which awaits each step at once.
    // The source behind the link, checked against what was prepared.
    QCoro::Task<void> _openDownloadSource(Download &download);
    // The range answered; false when the range asked for cannot be served (answered with 416).
    bool _chooseRange(Download &download, Response &response);
    // The device's record of a GET, within the download and device limits; an earlier response
    // whose client has gone ends first.
    QCoro::Task<void> _takeDownloadRecord(Download &download);
    QByteArray _downloadHead(const Download &download, Response &response);
    void _startDownloadRecord(const Download &download);
    // The body sent, as far as the connection took it.
    QCoro::Task<void> _streamBody(Download &download, QByteArray head);
    // The connection finished or closed, and the record settled.
    void _endDownload(Download &download);
    bool _consumeRateLimit(const QString &clientAddress);
    void _sendProblem(LanShareConnection *connection, const LanShareRequest &request, Response &response, int status,
                      const QString &message);
    void _stopBody(LanShareStopReason reason);
    bool _expired() const;
    // Stops the link when its time is up, else waits for the next check.
    void _checkExpiry();
    void _setActiveDownloads(int count);
    void _emit();
    bool _linkIsCurrent(quint64 generation) const;

    std::shared_ptr<LanShareSourceRepository> _sources;
    ActiveDownloadsCallback _onActiveDownloads;
    Messages _messages;
    Clock _clock;
    LanShareServerLimits _limits;

    std::map<QString, std::shared_ptr<LanShareDownloadRecordState>> _records;
    QHash<QString, std::deque<std::chrono::steady_clock::time_point>> _rateWindows;
    LanShareListener *_server = nullptr;
    QSet<LanShareConnection *> _connections;
    QHash<QString, int> _connectionsPerAddress;
    LanShareRefusalLog _refusalLog;
    QTimer _expiryTimer;
    std::optional<PreparedLanShareSource> _prepared;
    std::optional<LanShareSession> _session;
    // The link's end on the boot clock.
    std::chrono::nanoseconds _expiresAtBoot{0};
    std::optional<LanShareStopReason> _stopReason;
    bool _active = false;
    bool _disposed = false;
    bool _snapshotsClosed = false;
    core::SingleFlight<void> _stopFlight;
    int _activeDownloads = 0;
    // Changes at every start and stop, so that a request that waited can tell whether its link
    // is still the one being served.
    core::TicketCounter _generation;
    core::TaskScope _scope;
};

} // namespace wendro::lan_share
