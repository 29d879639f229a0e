/*
 * Serves one prepared source at a time under a random link over plain HTTP, until the link is
 * stopped or expires. The listener hands accepted descriptors to _onIncoming, which refuses them
 * or wraps them in connections; a request then runs as a coroutine through _handle,
 * _handleShareRoute and _handleDownload. Starting and stopping both invalidate the generation,
 * which is how a request that waited notices that its link is gone. Download records are kept per
 * client address, and _emit publishes them with the session as a snapshot. The shared fields carry
 * no lock, so after a wait the code checks again before it relies on them.
 */
#include "modules/lan_share/services/lan_share_server.h"

#include "core/errors.h"
#include "modules/lan_share/services/lan_share_http_rules.h"
#include "modules/lan_share/services/lan_share_log.h"

#include <QCoroTimer>
#include <QSocketNotifier>
#include <QTcpSocket>
#include <QUuid>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace wendro::lan_share {

namespace http = boost::beast::http;

namespace {

const char kDisposedMessage[] = "局域网分享服务已释放";
const char kBusyMessage[] = "请先停止当前分享";

QByteArray decimal(std::int64_t value)
{
    return QByteArray::number(static_cast<qlonglong>(value));
}

// The peer's address as the connection will name it: an IPv4 address (also one mapped into
// IPv6) in dotted form; empty when the system does not tell.
QString peerAddressOf(int descriptor)
{
    sockaddr_storage peer {};
    socklen_t length = sizeof peer;
    if (::getpeername(descriptor, reinterpret_cast<sockaddr *>(&peer), &length) != 0)
        return QString();
    const QHostAddress address(reinterpret_cast<const sockaddr *>(&peer));
    if (address.isNull())
        return QString();
    bool isV4 = false;
    // A mapped address and its plain IPv4 form must give the same text, because this text is the
    // key under which connections are counted.
    const quint32 v4 = address.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4).toString() : address.toString();
}

// Closes a refused connection at once, with a reset rather than an orderly close, so that the
// system frees it without waiting for the peer.
void closeRefused(int descriptor)
{
    // Lingering switched on with a time of zero is what makes close() drop the connection with a
    // reset.
    const linger reset{1, 0};
    ::setsockopt(descriptor, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(descriptor);
}

} // namespace

LanShareListener::LanShareListener(Admit admit, QObject *parent) : QObject(parent), _admit(std::move(admit)) {}

LanShareListener::~LanShareListener()
{
    close();
}

// Opens the socket on a port the system picks and starts watching it. Returns none on success,
// otherwise the error text; after a failure no descriptor stays open and the port is unchanged.
std::optional<QString> LanShareListener::listen(int backlog)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return QString::fromLocal8Bit(std::strerror(errno));
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    // Port 0 lets the system choose; getsockname below writes the chosen port back into the same
    // structure.
    any.sin_port = 0;
    socklen_t length = sizeof any;
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&any), sizeof any) != 0 || ::listen(fd, backlog) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr *>(&any), &length) != 0) {
        // Read before close(), which may overwrite errno.
        const QString error = QString::fromLocal8Bit(std::strerror(errno));
        ::close(fd);
        return error;
    }
    _fd = fd;
    _port = ntohs(any.sin_port);
    _notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(_notifier, &QSocketNotifier::activated, this, [this] { _acceptSome(); });
    // Ends the pause that _acceptSome begins when descriptors run out, by switching the notifier
    // on again.
    _resume.setSingleShot(true);
    connect(&_resume, &QTimer::timeout, this, [this] {
        if (_notifier)
            _notifier->setEnabled(true);
    });
    return std::nullopt;
}

// May run more than once, as stopping the link and the destructor both lead here: the exchanges
// leave null and -1 behind. The notifier goes before the descriptor, so that it does not watch a
// number the system may hand out again.
void LanShareListener::close()
{
    _resume.stop();
    delete std::exchange(_notifier, nullptr);
    if (_fd >= 0)
        ::close(std::exchange(_fd, -1));
    _port = 0;
}

void LanShareListener::_acceptSome()
{
    // One turn takes a bounded number, so that a rush of connections leaves the event loop time
    // for the open ones; the notifier fires again for those still waiting. _fd is read again each
    // round, so a close() made during _admit ends the loop.
    for (int taken = 0; taken < kAcceptsPerTurn && _fd >= 0;) {
        const int descriptor = ::accept4(_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (descriptor >= 0) {
            ++taken;
            _admit(descriptor);
            continue;
        }
        switch (errno) {
        // These count toward the turn as well, so a row of failing accepts cannot stretch it.
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
            // That connection went away before it was taken; the next one may be there.
            ++taken;
            continue;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            // No descriptor to take it with: the waiting connections stay in the backlog, and
            // the socket, still readable, is left alone for a while rather than polled on end.
            if (!_outOfDescriptorsLogged) {
                // Written once for this listener, as the flag is not cleared here; without it each
                // pause that ends in the same shortage would add a line.
                qCWarning(lcLanShare).noquote() << "[LanShare] cannot accept a connection:" << std::strerror(errno);
                _outOfDescriptorsLogged = true;
            }
            // The notifier would otherwise report the readable socket again at once and keep the
            // event loop spinning.
            _notifier->setEnabled(false);
            _resume.start(kPauseWithoutDescriptors);
            return;
        default:
            // EAGAIN: every waiting connection is taken.
            return;
        }
    }
}

// The answer being built for one request: its status and its header fields in order.
struct LanShareServer::Response {
    int status = 200;
    std::vector<std::pair<QByteArray, QByteArray>> headers;
    // Set as soon as the head is settled. From then on _sendProblem closes the connection, since a
    // second head would land inside the first answer's body.
    bool headersSent = false;

    // Replaces the value of a field already there, ignoring case and keeping its place, so
    // "Content-Type" overrides "content-type" instead of being sent beside it.
    void set(const QByteArray &name, const QByteArray &value)
    {
        for (auto &field : headers) {
            if (field.first.compare(name, Qt::CaseInsensitive) == 0) {
                field.second = value;
                return;
            }
        }
        headers.emplace_back(name, value);
    }

    // The status line says HTTP/1.1 whatever the client spoke. A client below 1.1 assumes that the
    // connection closes after the answer, so keeping it has to be said; a 1.1 client assumes the
    // opposite, so there only closing is said.
    QByteArray head(bool keepAlive, unsigned requestVersion) const
    {
        http::response_header<> header;
        header.version(11);
        header.result(static_cast<unsigned>(status));
        for (const auto &[name, value] : headers)
            header.insert(boost::beast::string_view(name.constData(), static_cast<std::size_t>(name.size())),
                          boost::beast::string_view(value.constData(), static_cast<std::size_t>(value.size())));
        if (!keepAlive)
            header.insert("Connection", "close");
        else if (requestVersion < 11)
            header.insert("Connection", "keep-alive");
        std::ostringstream out;
        out << header;
        const std::string text = out.str();
        return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
    }
};

// Thrown by the request steps to end a request with this status; _handle catches it and sends the
// message as a JSON body.
struct LanShareServer::HttpProblem {
    int status;
    QString message;
};

namespace {

// The connection went away while the request waited; nothing can be answered.
struct ConnectionGone {};

// Appends without looking for duplicates, so it belongs on a fresh header list; Response::set can
// still replace a value later.
void addSecurityHeaders(std::vector<std::pair<QByteArray, QByteArray>> &headers)
{
    headers.emplace_back("cache-control", "no-store, no-cache, must-revalidate");
    headers.emplace_back("pragma", "no-cache");
    headers.emplace_back("X-Content-Type-Options", "nosniff");
    headers.emplace_back("Referrer-Policy", "no-referrer");
    headers.emplace_back("X-Frame-Options", "DENY");
    headers.emplace_back("Permissions-Policy", "camera=(), microphone=(), geolocation=()");
}

} // namespace

LanShareServer::LanShareServer(std::shared_ptr<LanShareSourceRepository> sources, ActiveDownloadsCallback onActiveDownloads,
                               Messages messages, Clock clock, LanShareServerLimits limits, QObject *parent)
    : QObject(parent), _sources(std::move(sources)), _onActiveDownloads(std::move(onActiveDownloads)), _messages(std::move(messages)),
      _clock(std::move(clock)), _limits(limits)
{
    _expiryTimer.setSingleShot(true);
    // A coarse timer may fire somewhat late. That does not prolong the link, because
    // _handleShareRoute checks the expiry for itself.
    _expiryTimer.setTimerType(Qt::CoarseTimer);
    connect(&_expiryTimer, &QTimer::timeout, this, &LanShareServer::_checkExpiry);
}

LanShareServer::~LanShareServer()
{
    // The scope ends before the connections close, as request tasks that wake up because of the
    // closing check its token before they touch the server.
    _scope.end();
    for (LanShareConnection *connection : std::as_const(_connections))
        connection->closeQuietly();
}

quint16 LanShareServer::port() const
{
    return _server ? _server->port() : 0;
}

// Opens a new link for `prepared` and returns its session. Throws StateError when the server is
// disposed or a link is active or still stopping, and SocketError when no port can be opened.
// There is no wait in the body, so the event loop cannot deliver a connection before _server is
// set.
QCoro::Task<LanShareSession> LanShareServer::start(LanNetworkAddress address, PreparedLanShareSource prepared)
{
    if (_disposed)
        throw core::StateError(QString::fromUtf8(kDisposedMessage));
    // A stop that is still pending would otherwise run its body later and end the new link.
    if (_active || _server || _stopFlight.isRunning())
        throw core::StateError(QString::fromUtf8(kBusyMessage));

    // The records of the last link stay visible in snapshots after its stop and go here, before
    // the port is opened.
    _records.clear();
    _rateWindows.clear();
    _setActiveDownloads(0);
    _prepared = prepared;
    _stopReason.reset();

    auto *server = new LanShareListener([this](int descriptor) { _onIncoming(descriptor); }, this);
    if (const std::optional<QString> error = server->listen(1024)) {
        delete server;
        throw core::SocketError(*error);
    }
    if (_disposed) {
        server->close();
        delete server;
        throw core::StateError(QString::fromUtf8(kDisposedMessage));
    }

    // Knowing this token is what opens the link; _handleShareRoute compares it with the second
    // path segment.
    const QString token = randomUrlSafeText(32);
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString url = QStringLiteral("http://%1:%2/s/%3").arg(address.address).arg(server->port()).arg(token);

    LanShareSession session;
    session.id = id;
    session.token = token;
    session.url = url;
    session.fileName = prepared.downloadName;
    session.sizeBytes = prepared.sizeBytes;
    // This wall time is what the session reports. _expired() decides by sinceBoot() instead, so a
    // changed system date does not move the end of the link.
    session.expiresAt = _clock.wall().addSecs(kLinkLifetime.count());
    session.deviceLimit = kDeviceLimit;
    session.downloadLimit = kDownloadLimit;
    session.isFolder = prepared.isFolder;
    _expiresAtBoot = _clock.sinceBoot() + kLinkLifetime;
    session.expiresSinceBoot = _expiresAtBoot;
    _session = session;
    _active = true;
    // Requests that began under an earlier link hold an older number and fail _linkIsCurrent from
    // here on.
    _generation.invalidate();
    _server = server;
    // Needs _active and _expiresAtBoot set, since it returns at once for an inactive link and
    // otherwise arms the timer from what is left.
    _checkExpiry();
    // The session id is logged, not the token or the url, which would let a reader of the log open
    // the link.
    qCInfo(lcLanShare).noquote() << "[LanShare] link started port=" << server->port() << "session=" << id
                                 << "size=" << prepared.sizeBytes << "folder=" << prepared.isFolder;
    _emit();
    co_return session;
}

bool LanShareServer::_expired() const
{
    return _clock.sinceBoot() >= _expiresAtBoot;
}

// Stops an expired link, or arms the timer for another look. The wait is at most
// kExpiryCheckInterval, so the time left is measured anew at each step and a timer that fell
// behind the clock is corrected.
void LanShareServer::_checkExpiry()
{
    if (!_active)
        return;
    // Rounded up, so 0.4 ms left arms a timer of 1 ms; rounded down it would be 0 and end the link
    // early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(_expiresAtBoot - _clock.sinceBoot());
    if (left <= std::chrono::milliseconds(0)) {
        _scope.spawn(stop(LanShareStopReason::expired), QStringLiteral("link-share expiry"));
        return;
    }
    _expiryTimer.start(std::min(left, kExpiryCheckInterval));
}

// Stops the link through _stopFlight, whose running state also keeps start() from opening a new
// link meanwhile. Because the body yields first, a request that spawned this stop gets to send its
// answer before the connections are reset.
QCoro::Task<void> LanShareServer::stop(LanShareStopReason reason)
{
    return _stopFlight.run([this, reason, alive = _scope.token()]() -> QCoro::Task<void> {
        // The stop body runs as a task of its own, after the caller's current step.
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        // The token was copied into the task, because `this` may be gone after the wait.
        if (!alive)
            co_return;
        _stopBody(reason);
    });
}

// Ends the link in a fixed order: state and records first, then the port, the snapshot, and the
// connections last. With no link and no listener it does nothing, so a second stop keeps the first
// reason.
void LanShareServer::_stopBody(LanShareStopReason reason)
{
    if (!_active && !_server)
        return;
    _active = false;
    // Has to precede the resets below: a download that wakes up from one must find its link gone
    // and leave the count and the status alone.
    _generation.invalidate();
    _stopReason = reason;
    _expiryTimer.stop();
    const QDateTime now = _clock.wall();
    const QString message = reason == LanShareStopReason::expired ? _messages().lanShareExpired() : _messages().lanShareSenderStopped();
    for (auto &[address, record] : _records) {
        if (record->status == LanShareDownloadStatus::completed)
            continue;
        // A download still running reads this status when it settles, and then neither adds its
        // bytes to the record nor marks it interrupted.
        record->status = LanShareDownloadStatus::stopped;
        record->message = message;
        record->updatedAt = now;
    }
    // The port is closed before anyone hears that the link stopped: whoever is told may try it.
    LanShareListener *server = std::exchange(_server, nullptr);
    if (server) {
        server->close();
        server->deleteLater();
    }
    _emit();
    // Iterates over a copy, because a connection that is destroyed removes itself from
    // _connections.
    const QSet<LanShareConnection *> open = _connections;
    for (LanShareConnection *connection : open)
        connection->reset();
    // Downloads cut by the reset do not lower the count themselves, as their generation is no
    // longer current.
    _setActiveDownloads(0);
    // Reports the refusals still held back while the log is at this link, and gives the next link
    // full windows.
    _refusalLog.flush();
    qCInfo(lcLanShare).noquote() << "[LanShare] link stopped reason=" << lanShareStopReasonName(reason);
}

// Stops the link and then waits for the requests. A second call returns at once, even while the
// first is still waiting.
QCoro::Task<void> LanShareServer::dispose()
{
    if (_disposed)
        co_return;
    // Set before the first wait, so that start() refuses from now on.
    _disposed = true;
    const core::TaskScope::Token alive = _scope.token();
    co_await stop(LanShareStopReason::disposed);
    if (!alive)
        co_return;
    // Closed after the stop, so the snapshot that shows the stopped link still goes out while
    // later ones from ending requests do not.
    _snapshotsClosed = true;
    // The stop reset every connection, so the requests still being handled end soon.
    co_await _scope.close();
}

// Takes a descriptor over and either makes a connection of it or closes it. The limits are tested
// from the total to the address to the reserved places, and the first that applies names the
// refusal.
void LanShareServer::_onIncoming(int descriptor)
{
    const int fd = descriptor;
    if (!_server) {
        closeRefused(fd);
        return;
    }
    // Peers whose address the system does not tell share the empty key, and so one count.
    QString address = peerAddressOf(fd);
    const int held = _connectionsPerAddress.value(address);
    const int open = static_cast<int>(_connections.size());
    // The last places are kept for addresses holding few connections, so that a device that
    // holds none still gets in while others hold all they may.
    const int shared = _limits.maxConnections - _limits.maxConnections / 8;
    // With limits of 64 in total and 8 per address, 8 places are reserved and "few" means fewer
    // than 4: once 56 are open, an address holding 4 is refused while one holding 3 gets in. The
    // floor of 1 matters for a limit of 1 per address, where 0 would refuse even an address
    // holding none.
    const int fewConnections = std::max(1, _limits.maxConnectionsPerAddress / 2);
    std::optional<LanShareRefusal> refusal;
    QString text;
    if (open >= _limits.maxConnections) {
        refusal = LanShareRefusal::connectionLimit;
        text = QStringLiteral("connection refused: open connections at the limit of %1 client=%2")
                   .arg(_limits.maxConnections)
                   .arg(address);
    } else if (held >= _limits.maxConnectionsPerAddress) {
        refusal = LanShareRefusal::addressConnectionLimit;
        text = QStringLiteral("connection refused: open connections of the address at the limit of %1 client=%2")
                   .arg(_limits.maxConnectionsPerAddress)
                   .arg(address);
    } else if (open >= shared && held >= fewConnections) {
        refusal = LanShareRefusal::connectionLimit;
        text = QStringLiteral("connection refused: the last %1 places are kept for addresses holding fewer than %2 client=%3")
                   .arg(_limits.maxConnections - shared)
                   .arg(fewConnections)
                   .arg(address);
    }
    if (refusal) {
        closeRefused(fd);
        // Goes through the limited log, as a client can cause these refusals as fast as it
        // connects.
        _refusalLog.write(*refusal, _clock.monotonic(), text);
        return;
    }
    // Made without a parent, so that it never joins the listener's children; the connection
    // takes it over.
    auto *socket = new QTcpSocket();
    // A socket that did not adopt the descriptor will not close it, so it is closed by hand.
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        closeRefused(fd);
        return;
    }
    auto *connection = new LanShareConnection(
        socket, _limits, [this](LanShareConnection *c, LanShareRequest request) { _onRequest(c, std::move(request)); },
        [this](LanShareConnection *c) { _onOversizedHead(c); },
        [this](LanShareRefusal kind, const QString &line) { _refusalLog.write(kind, _clock.monotonic(), line); }, this);
    _connections.insert(connection);
    _connectionsPerAddress[address] += 1;
    // The connection is already being destroyed when this runs, so its pointer serves as a key and
    // is not followed. The address was captured for the same reason.
    connect(connection, &QObject::destroyed, this, [this, connection, address = std::move(address)] {
        _connections.remove(connection);
        const auto count = _connectionsPerAddress.find(address);
        // Dropping the entry at zero keeps the table down to addresses with an open connection.
        if (count != _connectionsPerAddress.end() && --count.value() <= 0)
            _connectionsPerAddress.erase(count);
    });
}

void LanShareServer::_onRequest(LanShareConnection *connection, LanShareRequest request)
{
    // Each request runs on its own; dispose() waits for it.
    _scope.spawn(_handle(QPointer<LanShareConnection>(connection), std::move(request)), QStringLiteral("link-share request"));
}

// Answers a head that was too long to parse. There is no request, so a default one stands in, with
// keepAlive off because nobody knows where the next request would begin.
void LanShareServer::_onOversizedHead(LanShareConnection *connection)
{
    Response response;
    addSecurityHeaders(response.headers);
    LanShareRequest request;
    request.keepAlive = false;
    _sendProblem(connection, request, response, 431, _messages().lanShareRequestHeadTooLarge());
}

// _session and _prepared stay filled after a stop, so they alone do not show a live link. The
// generation tells a new link from the one the caller started under, even when both are active in
// turn.
bool LanShareServer::_linkIsCurrent(quint64 generation) const
{
    return _active && _generation.isCurrent(generation) && _session && _prepared;
}

// A sliding window of request times per address. If the limit were 3 in 10 seconds, requests at 0,
// 1 and 2 s would pass, one at 5 s would be refused, and one at 10.1 s would pass because the
// first has left. Refused requests are not recorded, so they do not prolong the wait.
bool LanShareServer::_consumeRateLimit(const QString &clientAddress)
{
    auto &window = _rateWindows[clientAddress];
    const auto now = _clock.monotonic();
    while (!window.empty() && window.front() < now - kRateLimitWindow)
        window.pop_front();
    if (window.size() >= static_cast<std::size_t>(kRateLimitRequests))
        return false;
    window.push_back(now);
    return true;
}

// Runs one request from the rate limit to its answer and turns what the steps throw into a
// response. Connection and request are held by value because the coroutine outlives its caller;
// the QPointer becomes null when the connection is deleted during a wait.
QCoro::Task<void> LanShareServer::_handle(QPointer<LanShareConnection> connection, LanShareRequest request)
{
    const core::TaskScope::Token lifetime = _scope.token();
    Response response;
    QString clientAddress = connection ? connection->clientAddress() : QString();
    // Clients without a known address share one rate window and one download record under this
    // name.
    if (clientAddress.isEmpty())
        clientAddress = QStringLiteral("unknown");
    addSecurityHeaders(response.headers);
    try {
        if (!_consumeRateLimit(clientAddress))
            throw HttpProblem{429, _messages().lanShareTooManyRequests()};
        const QStringList segments = requestPathSegments(request.target);
        // Longer paths go on too, so that the token is checked before they are turned down.
        if (segments.size() >= 2 && segments.first() == QLatin1String("s"))
            co_await _handleShareRoute(connection, request, response, segments, clientAddress);
        else
            throw HttpProblem{404, _messages().lanSharePageNotFound()};
    } catch (const HttpProblem &problem) {
        // Messages and sending both need the server, which may have gone during a wait.
        if (lifetime)
            _sendProblem(connection, request, response, problem.status, problem.message);
    } catch (const ConnectionGone &) {
    } catch (const std::exception &error) {
        if (lifetime) {
            qCWarning(lcLanShare).noquote() << "[LanShare] request failed client=" << clientAddress << "error=" << error.what();
            _sendProblem(connection, request, response, 500, _messages().lanShareServiceUnavailable());
        }
    }
    // Reached after an answer and after the caught errors alike, so the connection learns that the
    // request is over.
    if (connection)
        connection->requestEnded();
}

QCoro::Task<void> LanShareServer::_handleShareRoute(QPointer<LanShareConnection> connection, LanShareRequest request, Response &response,
                                                   QStringList segments, QString clientAddress)
{
    // A wrong token gets the same 404 whether or not the link has run out, so the 410 below goes
    // to those who know the token.
    if (!_active || !_session || segments.at(1) != _session->token)
        throw HttpProblem{404, _messages().lanShareLinkInvalid()};
    if (_expired()) {
        // Spawned, not awaited: stopping resets this very connection, and the 410 should be handed
        // over before that.
        _scope.spawn(stop(LanShareStopReason::expired), QStringLiteral("link-share expiry"));
        throw HttpProblem{410, _messages().lanShareExpired()};
    }
    if (segments.size() != 2)
        throw HttpProblem{404, _messages().lanSharePageNotFound()};
    co_await _handleDownload(std::move(connection), std::move(request), response, std::move(clientAddress));
}

// Checks the source, settles the range, claims the client's record, streams the bytes and then
// settles the record. HEAD follows the same path up to the finished head but touches no record.
// `response` lives in the frame of _handle, which waits for this coroutine.
QCoro::Task<void> LanShareServer::_handleDownload(QPointer<LanShareConnection> connection, LanShareRequest request, Response &response,
                                                 QString clientAddress)
{
    const core::TaskScope::Token lifetime = _scope.token();
    const bool isGet = request.method == "GET";
    if (!isGet && request.method != "HEAD") {
        // Stays in the response when _sendProblem fills in the rest, so the 405 names the methods
        // allowed.
        response.set("allow", "GET, HEAD");
        throw HttpProblem{405, _messages().lanShareMethodNotSupported()};
    }
    const quint64 generation = _generation.current();
    if (!_linkIsCurrent(generation))
        throw HttpProblem{404, _messages().lanShareLinkInvalid()};
    // Copied, because a new link may replace both members during the waits below.
    const PreparedLanShareSource prepared = *_prepared;
    const LanShareSession session = *_session;

    // After every wait: the server, the connection and this very link must still be there.
    auto recheck = [&] {
        // The lifetime comes first, since the link test below reads members of the server.
        if (!lifetime || !connection || !connection->isOpen())
            throw ConnectionGone{};
        if (!_linkIsCurrent(generation))
            throw HttpProblem{404, _messages().lanShareLinkInvalid()};
    };

    // Held by this request, so that the repository outlives its own step even when the server
    // goes away meanwhile.
    const std::shared_ptr<LanShareSourceRepository> sources = _sources;
    const std::shared_ptr<LanShareReadableSource> source = co_await sources->resolveDownloadSource(prepared);
    recheck();
    const std::int64_t length = co_await source->length();
    recheck();
    // The size was promised in the session and the hash belongs to that content, so a source of
    // another length is refused rather than sent.
    if (length != prepared.sizeBytes)
        throw HttpProblem{409, _messages().lanShareSourceChanged()};
    if (prepared.fileIdentity) {
        const std::optional<LanShareFileIdentity> identity = source->fileIdentity();
        if (!identity || *identity != *prepared.fileIdentity) {
            qCInfo(lcLanShare).noquote() << "[LanShare] source file changed since preparation client=" << clientAddress;
            throw HttpProblem{409, _messages().lanShareSourceChanged()};
        }
    }

    // The quotes are part of the tag and are compared as well. An If-Range with another tag or a
    // date does not match, and the client then gets the whole content instead of a part of
    // something else.
    const QByteArray etag = "\"sha256:" + prepared.sha256.toLatin1() + '"';
    const bool useRange = request.range && (!request.ifRange || *request.ifRange == etag);
    std::optional<ByteRange> parsed;
    if (useRange) {
        parsed = parseRange(*request.range, length);
        if (!parsed) {
            response.status = 416;
            response.set("Content-Range", "bytes */" + decimal(length));
            response.set("Accept-Ranges", "bytes");
            response.set("Content-Length", "0");
            response.headersSent = true;
            connection->sendResponse(response.head(request.keepAlive, request.version), {}, request.keepAlive);
            co_return;
        }
    }
    const ByteRange range = parsed.value_or(ByteRange{0, std::max<std::int64_t>(length - 1, 0)});
    // An empty source gives the range 0 to 0 above, whose size() is 1, so its length of zero has
    // to be set apart here.
    const std::int64_t bodyLength = length == 0 ? 0 : range.size();

    std::shared_ptr<LanShareDownloadRecordState> record;
    if (isGet) {
        if (_activeDownloads >= kDownloadLimit)
            throw HttpProblem{503, _messages().lanShareDownloadLimitReached()};
        const QString userAgent = limitedUserAgent(request.userAgent ? std::optional<QByteArrayView>(*request.userAgent) : std::nullopt)
                                      .value_or(_messages().lanShareUnknownBrowser());
        const auto found = _records.find(clientAddress);
        if (found == _records.end()) {
            // The limit holds back new addresses; one that already has a record may come back for
            // the rest of its download.
            if (_records.size() >= static_cast<std::size_t>(kDeviceLimit))
                throw HttpProblem{429, _messages().lanShareDeviceLimitReached()};
            record = std::make_shared<LanShareDownloadRecordState>(randomUrlSafeText(16), clientAddress, userAgent, _clock.wall(),
                                                                   session.sizeBytes);
            _records.emplace(clientAddress, record);
        } else {
            record = found->second;
            record->userAgent = userAgent;
        }
        if (record->activeRequests > 0 && record->streamingConnection && record->streamingConnection->clientHasGone()) {
            // The client dropped its earlier response and asks again at once, as aria2c -c does
            // after a first whole-content request: that response only waits to notice its end.
            // It ends now, and this request goes on once what it sent is counted.
            const channel::OneShotEvent ended = record->streamEnded;
            record->streamingConnection->closeQuietly();
            co_await ended;
            recheck();
        }
        // Still above zero when the earlier response is in use, or when another request of this
        // address went ahead during the wait. One address gets one response at a time.
        if (record->activeRequests > 0)
            throw HttpProblem{409, _messages().lanShareDeviceAlreadyDownloading()};
        if (!useRange)
            record->resetForFullDownload();
    }

    // These fields are set after the checks above, so the refusals do not carry the file's tag or
    // name.
    response.set("content-type", "application/octet-stream");
    response.set("Accept-Ranges", "bytes");
    response.set("etag", etag);
    response.set("Content-Disposition", contentDisposition(session.fileName));
    if (parsed) {
        response.status = 206;
        // Range ends are inclusive: the last 800 of 1000 bytes read "bytes 200-999/1000" with a
        // Content-Length of 800.
        response.set("Content-Range", "bytes " + decimal(range.start) + '-' + decimal(range.end) + '/' + decimal(length));
    } else {
        response.status = 200;
    }
    response.set("Content-Length", decimal(bodyLength));
    const QByteArray head = response.head(request.keepAlive, request.version);
    // Set before the first byte is handed over, so an error during streaming closes the
    // connection.
    response.headersSent = true;

    if (!isGet) {
        connection->sendResponse(head, {}, request.keepAlive);
        co_return;
    }

    // Between the last test of activeRequests and its increase below there is no wait, so two
    // requests of one address cannot both pass the test.
    _setActiveDownloads(_activeDownloads + 1);
    record->status = LanShareDownloadStatus::downloading;
    record->message = parsed ? _messages().lanShareResumingDownload() : _messages().lanShareDownloading();
    record->activeRequests += 1;
    record->streamingConnection = connection;
    // A new event for this response; a later request of the same client copies it and waits on it.
    record->streamEnded = channel::OneShotEvent{};
    // Told on every way out of this response, once its bytes are counted or the server is gone.
    struct EndTeller {
        channel::OneShotEvent ended;
        // Delivery through the event loop lets this coroutine finish first, so the waiting request
        // finds the record settled.
        ~EndTeller() { setFromEventLoop(ended, channel::Done{}); }
    } const endTeller{record->streamEnded};
    record->updatedAt = _clock.wall();
    _emit();

    // The bytes of this response so far, from its start on.
    const auto sentRange = [start = range.start](std::int64_t sent) { return ByteRange{start, start + sent - 1}; };
    // Called with the running total, possibly after the server is gone, hence the token before the
    // members. If 0 to 499 was held and a response resumed at 400 has sent 200, the record shows
    // 600 bytes, not 700.
    auto onProgress = [this, record, generation, sentRange, lifetime](std::int64_t sent) {
        if (!lifetime || !_linkIsCurrent(generation))
            return;
        // A resumed response repeats what the client lost of an earlier one, so the progress is
        // what the ranges and this response cover together, each byte once.
        record->transferredBytes = std::min(record->totalBytes, record->coveredBytesWith(sentRange(sent)));
        const auto now = _clock.monotonic();
        // The byte count above is updated on each call while snapshots are spaced out, so
        // whichever snapshot comes next carries the current count.
        if (!record->lastEmitAt || now - *record->lastEmitAt >= kProgressInterval) {
            record->lastEmitAt = now;
            record->updatedAt = _clock.wall();
            _emit();
        }
    };

    std::int64_t sent = 0;
    bool closedNormally = false;
    std::exception_ptr failure;
    try {
        // An empty body has nothing to copy from a descriptor and takes the other branch, which
        // sends just the head.
        const int fd = bodyLength > 0 ? source->fileDescriptor() : -1;
        if (fd >= 0) {
            const LanShareStreamOutcome outcome = co_await connection->streamFile(head, fd, range.start, bodyLength, onProgress);
            sent = outcome.bodyBytesSent;
            closedNormally = outcome.completed;
        } else if (connection && co_await connection->writeStreamed(head)) {
            bool open = true;
            if (bodyLength > 0) {
                // openRead excludes its end while the range includes it, hence the + 1.
                auto chunks = source->openRead(range.start, range.end + 1);
                for (auto it = co_await chunks.begin(); open && it != chunks.end(); co_await ++it) {
                    if (!connection)
                        break;
                    QByteArray chunk = *it;
                    // A source that yields more than asked must not exceed the announced
                    // Content-Length, as the surplus would be read as the next response.
                    if (chunk.size() > bodyLength - sent)
                        chunk.truncate(static_cast<qsizetype>(bodyLength - sent));
                    open = co_await connection->writeStreamed(chunk);
                    if (!open || !lifetime)
                        break;
                    // Counted after the write succeeded, so a chunk that failed is not credited to
                    // the client.
                    sent += chunk.size();
                    onProgress(sent);
                    if (sent >= bodyLength)
                        break;
                }
            }
            closedNormally = open && connection && co_await connection->drain();
        }
    } catch (const core::StateError &) {
        // Kept until the record is settled and rethrown at the end; other errors are logged here
        // and count as a cut download.
        failure = std::current_exception();
    } catch (const std::exception &error) {
        qCInfo(lcLanShare).noquote() << "[LanShare] download ended by an error client=" << clientAddress << "error=" << error.what();
    }
    if (!lifetime)
        co_return;
    if (connection) {
        // The connection may serve another request only if exactly the announced bytes went out.
        // After a short body the client would take the next head for missing content, so closing
        // is how it learns of the cut.
        if (closedNormally && sent == bodyLength)
            connection->finishStreamed(request.keepAlive);
        else
            connection->closeQuietly();
    }

    const bool sentAll = closedNormally && sent == bodyLength;
    // If a response for 0 to 999 breaks off after 300 bytes, 0 to 299 is added and the client can
    // go on from 300.
    if (!sentAll && sent > 0 && record->status != LanShareDownloadStatus::stopped) {
        // A client resumes from what it holds, so what a cut response did send counts: once a
        // resumed response sends the rest, the ranges cover the whole source. Its own end never
        // completes the record, as its last bytes may not have arrived.
        record->addCompletedRange(sentRange(sent), length);
        record->transferredBytes = std::min(record->totalBytes, record->coveredBytes());
    }
    if (!parsed) {
        // A whole-content answer that was cut leaves what the ranges held before it.
        record->finishFullDownload(sentAll);
        record->transferredBytes = std::min(record->totalBytes, record->coveredBytes());
    }
    if (sentAll && record->status != LanShareDownloadStatus::stopped) {
        record->addCompletedRange(range, length);
        record->transferredBytes = record->coveredBytes();
        record->updatedAt = _clock.wall();
        // Sending 500 to 999 of 1000 bytes in full leaves the record partial; it becomes completed
        // once 0 to 499 is covered as well, in whichever order they come.
        if (record->coveredBytes() < length) {
            record->status = LanShareDownloadStatus::partial;
            record->message = _messages().lanSharePartialSent();
        } else {
            record->status = LanShareDownloadStatus::completed;
            record->message = _messages().lanShareFileSent();
        }
    }
    record->activeRequests = std::max(record->activeRequests - 1, 0);
    // After a stop the count was already set to zero, and a new link counts its own downloads, so
    // a leftover of the old one must not lower it.
    if (_generation.isCurrent(generation))
        _setActiveDownloads(std::max(_activeDownloads - 1, 0));
    // The test for downloading leaves a status set meanwhile, such as stopped, as it is.
    if (!sentAll && _linkIsCurrent(generation) && record->status == LanShareDownloadStatus::downloading) {
        record->status = LanShareDownloadStatus::interrupted;
        record->message = _messages().lanShareConnectionInterrupted();
        record->updatedAt = _clock.wall();
    }
    if (record->activeRequests == 0)
        record->streamingConnection.clear();
    _emit();
    // _handle logs it; as the head is already out, _sendProblem then closes the connection if it
    // is still open.
    if (failure)
        std::rethrow_exception(failure);
}

// Sends an error as a JSON body on a connection that is still open. Once a head has gone out it
// closes the connection instead, and a closed one gets nothing.
void LanShareServer::_sendProblem(LanShareConnection *connection, const LanShareRequest &request, Response &response, int status,
                                  const QString &message)
{
    if (!connection || !connection->isOpen())
        return;
    if (response.headersSent) {
        connection->closeQuietly();
        return;
    }
    // A client can provoke this answer without end, so it goes through the limited log while other
    // statuses are logged directly.
    if (status == 429)
        _refusalLog.write(LanShareRefusal::tooManyRequests, _clock.monotonic(),
                          QStringLiteral("request answered status=429 client=%1").arg(connection->clientAddress()));
    else
        qCInfo(lcLanShare).noquote() << "[LanShare] request answered status=" << status << "client=" << connection->clientAddress();
    const QByteArray body = problemBody(status, message);
    response.status = status;
    response.set("content-type", "application/json; charset=utf-8");
    response.set("Content-Length", decimal(body.size()));
    response.headersSent = true;
    // A HEAD answer announces the length of the body in Content-Length but must not carry the
    // body.
    connection->sendResponse(response.head(request.keepAlive, request.version), request.method == "HEAD" ? QByteArray() : body,
                             request.keepAlive);
}

// Reports changes between none and some: going from 0 to 1 calls back with true, 1 to 2 is silent,
// and 1 to 0 calls back with false. The new count is stored first, so the callback already sees
// it.
void LanShareServer::_setActiveDownloads(int count)
{
    const bool before = _activeDownloads > 0;
    _activeDownloads = count;
    const bool after = _activeDownloads > 0;
    if (before != after && _onActiveDownloads)
        _onActiveDownloads(after);
}

// Copies the state for observers. The stop reason is left out while a link is active, and
// downloads are listed newest first, with equal start times kept in the order of _records.
LanShareServerSnapshot LanShareServer::snapshot() const
{
    LanShareServerSnapshot snapshot;
    snapshot.session = _session;
    snapshot.isActive = _active;
    snapshot.stopReason = _active ? std::nullopt : _stopReason;
    for (const auto &[address, record] : _records)
        snapshot.downloads.append(record->snapshot());
    std::stable_sort(snapshot.downloads.begin(), snapshot.downloads.end(),
                     [](const LanShareDownloadRecord &a, const LanShareDownloadRecord &b) { return a.startedAt > b.startedAt; });
    return snapshot;
}

void LanShareServer::_emit()
{
    if (_snapshotsClosed)
        return;
    Q_EMIT snapshots(snapshot());
}

} // namespace wendro::lan_share
