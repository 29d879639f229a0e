#include "modules/lan_share/services/lan_share_connection.h"

#include "modules/lan_share/services/lan_share_log.h"

#include <QHostAddress>
#include <QTcpSocket>

#include <poll.h>
#include <sys/socket.h>

namespace wendro::lan_share {

namespace {

// Unsent bytes of a streamed answer above which the writer waits for the client.
constexpr qint64 kStreamHighWater = 512 * 1024;

} // namespace

QString LanShareConnection::clientAddressOf(const QTcpSocket &socket)
{
    const QHostAddress peer = socket.peerAddress();
    if (peer.isNull())
        return QString();
    bool isV4 = false;
    const quint32 v4 = peer.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4).toString() : peer.toString();
}

LanShareConnection::LanShareConnection(QTcpSocket *socket, const LanShareServerLimits &limits, RequestHandler handler,
                                       OversizedHeadHandler oversized, RefusalLogger refused, QObject *parent)
    : QObject(parent), _socket(socket), _limits(limits), _handler(std::move(handler)), _oversized(std::move(oversized)),
      _refused(std::move(refused))
{
    _socket->setParent(this);
    // Unread input stays in the kernel: at most one head's worth is ever taken into memory.
    _socket->setReadBufferSize(_limits.maxHeadBytes + 1);
    _clientAddress = clientAddressOf(*_socket);
    _deadline.setSingleShot(true);
    connect(&_deadline, &QTimer::timeout, this, [this] {
        if (_phase == Phase::readingHead)
            _refused(LanShareRefusal::headTimeout, QStringLiteral("connection closed: no complete request head in time client=") + _clientAddress);
        else if (_phase == Phase::lingering)
            qCDebug(lcLanShare).noquote() << "[LanShare] closed after its answer with the request body unread client=" << _clientAddress;
        else
            qCInfo(lcLanShare).noquote() << "[LanShare] client stopped reading, answer dropped client=" << _clientAddress;
        closeQuietly();
    });
    _writeWaitTimer.setSingleShot(true);
    connect(&_writeWaitTimer, &QTimer::timeout, this, [this] { resumeWriter(false); });
    connect(_socket, &QTcpSocket::readyRead, this, &LanShareConnection::onReadyRead);
    connect(_socket, &QTcpSocket::bytesWritten, this, &LanShareConnection::onBytesWritten);
    connect(_socket, &QTcpSocket::disconnected, this, &LanShareConnection::markClosed);
    connect(_socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
        if (_socket->state() != QAbstractSocket::ConnectedState)
            markClosed();
    });
    startHead();
    if (_socket->bytesAvailable() > 0)
        onReadyRead();
}

LanShareConnection::~LanShareConnection()
{
    if (_job)
        _job->cancel();
    // A writer still waiting resumes after this is gone; its token tells it so.
    if (_writeWake)
        setFromEventLoop(*std::exchange(_writeWake, std::nullopt), false);
}

void LanShareConnection::startHead()
{
    if (_closed)
        return;
    _phase = Phase::readingHead;
    _parser = std::make_unique<LanShareHeadParser>(_limits.maxHeadBytes);
    _headStarted = false;
    // A new connection has the head deadline for its first request; a kept-alive one may idle longer.
    _deadline.start(_servedRequests == 0 ? _limits.headDeadline : _limits.idleTimeout);
    // A pipelined request may already wait; it is read on the next turn of the event loop, so
    // that the previous request's handling has returned first.
    QMetaObject::invokeMethod(this, [this] {
        if (_phase == Phase::readingHead && !_closed)
            onReadyRead();
    }, Qt::QueuedConnection);
}

void LanShareConnection::onReadyRead()
{
    if (_phase == Phase::lingering && !_closed) {
        const QByteArray dropped = _socket->readAll();
        _lingerDiscarded += dropped.size();
        if (_lingerDiscarded > _limits.lingerBytes)
            closeQuietly();
        return;
    }
    if (_phase != Phase::readingHead || _closed)
        return;
    const qint64 room = qint64(_limits.maxHeadBytes) + 1 - _pending.size();
    if (room > 0 && _socket->bytesAvailable() > 0)
        _pending.append(_socket->read(room));
    parsePending();
}

void LanShareConnection::parsePending()
{
    if (_pending.isEmpty())
        return;
    if (!_headStarted) {
        _headStarted = true;
        _deadline.start(_limits.headDeadline);
    }
    const LanShareHeadParser::Result result = _parser->parse(_pending);
    if (result == LanShareHeadParser::Result::needMore)
        return;
    if (result == LanShareHeadParser::Result::oversized) {
        _refused(LanShareRefusal::oversizedHead, QStringLiteral("request head over %1 bytes refused client=%2")
                                                     .arg(_limits.maxHeadBytes)
                                                     .arg(_clientAddress));
        _deadline.stop();
        _phase = Phase::handling;
        _pending.clear();
        _unreadInput = true;
        _requestInFlight = true;
        _oversized(this);
        requestEnded();
        return;
    }
    if (result == LanShareHeadParser::Result::malformed) {
        _refused(LanShareRefusal::malformedHead, QStringLiteral("malformed request head, connection closed client=%1 error=%2")
                                                     .arg(_clientAddress, _parser->error()));
        closeQuietly();
        return;
    }
    LanShareRequest request = _parser->request();
    if (_parser->bodyFollows())
        _unreadInput = true;
    _deadline.stop();
    _phase = Phase::handling;
    _parser.reset();
    _requestInFlight = true;
    ++_servedRequests;
    _handler(this, std::move(request));
}

bool LanShareConnection::clientHasGone() const
{
    if (_closed)
        return true;
    pollfd probe{static_cast<int>(_socket->socketDescriptor()), 0, 0};
    if (probe.fd < 0)
        return true;
    // POLLHUP and POLLERR are reported whatever the events asked for.
    return ::poll(&probe, 1, 0) > 0 && (probe.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void LanShareConnection::sendResponse(const QByteArray &head, const QByteArray &body, bool keepAlive)
{
    if (_closed)
        return;
    _queuedBytes += _socket->write(head);
    if (!body.isEmpty())
        _queuedBytes += _socket->write(body);
    afterWrite(keepAlive);
}

void LanShareConnection::afterWrite(bool keepAlive)
{
    if (_closed)
        return;
    if (_socket->bytesToWrite() > 0) {
        _keepAfterWrite = keepAlive;
        _deadline.start(_limits.stallTimeout);
        return;
    }
    _keepAfterWrite.reset();
    if (keepAlive) {
        startHead();
    } else if (_unreadInput || !_pending.isEmpty() || _socket->bytesAvailable() > 0) {
        startLingering();
    } else {
        _phase = Phase::closed;
        _socket->disconnectFromHost();
    }
}

void LanShareConnection::startLingering()
{
    // The answer is in the kernel: shutting the sending side down sends it with a FIN, and the
    // input read meanwhile keeps the close from turning into a reset that would discard it.
    _phase = Phase::lingering;
    _pending.clear();
    ::shutdown(static_cast<int>(_socket->socketDescriptor()), SHUT_WR);
    _deadline.start(_limits.lingerTimeout);
    onReadyRead();
}

void LanShareConnection::onBytesWritten(qint64 bytes)
{
    _flushedBytes += bytes;
    wakeWriter();
    if (_keepAfterWrite && _socket->bytesToWrite() == 0) {
        const bool keep = *_keepAfterWrite;
        _deadline.stop();
        afterWrite(keep);
    } else if (_keepAfterWrite) {
        _deadline.start(_limits.stallTimeout);
    }
}

QCoro::Task<LanShareStreamOutcome> LanShareConnection::streamFile(QByteArray head, int fileFd, std::int64_t offset, std::int64_t count,
                                                                  std::function<void(std::int64_t)> progress)
{
    LanShareStreamOutcome outcome;
    if (_closed || _socket->bytesToWrite() > 0)
        co_return outcome;
    const core::TaskScope::Token alive = _scope.token();
    auto *job = new LanShareSendfileJob(static_cast<int>(_socket->socketDescriptor()), fileFd, std::move(head), offset, count,
                                        _limits.stallTimeout, this);
    _job = job;
    connect(job, &LanShareSendfileJob::progressed, this, [progress](qint64 sent) { progress(sent); });
    // Ends also when the job dies with this connection.
    const channel::OneShot<LanShareSendfileJob::Result> ended = job->ended();
    job->start();
    const LanShareSendfileJob::Result result = co_await ended;
    if (!alive)
        co_return outcome;
    job->deleteLater();
    _job.clear();
    outcome.bodyBytesSent = result.bodyBytesSent;
    outcome.headSent = result.headSent;
    outcome.stalled = result.end == LanShareSendfileJob::End::stalled;
    // Every byte reached the kernel; the client may well have closed since.
    outcome.completed = result.end == LanShareSendfileJob::End::completed;
    if (outcome.stalled)
        qCInfo(lcLanShare).noquote() << "[LanShare] client stopped reading, response closed client=" << _clientAddress;
    if (result.end != LanShareSendfileJob::End::completed)
        closeQuietly();
    co_return outcome;
}

QCoro::Task<bool> LanShareConnection::writeStreamed(QByteArray bytes)
{
    if (_closed)
        co_return false;
    const core::TaskScope::Token alive = _scope.token();
    _queuedBytes += _socket->write(bytes);
    while (!_closed && _socket->bytesToWrite() > kStreamHighWater) {
        const channel::OneShot<bool> wake = beginWriteWait();
        const bool progressed = co_await wake;
        if (!alive)
            co_return false;
        if (!progressed) {
            qCInfo(lcLanShare).noquote() << "[LanShare] client stopped reading, response closed client=" << _clientAddress;
            closeQuietly();
        }
    }
    co_return !_closed;
}

QCoro::Task<bool> LanShareConnection::drain()
{
    const core::TaskScope::Token alive = _scope.token();
    while (!_closed && _flushedBytes < _queuedBytes) {
        const channel::OneShot<bool> wake = beginWriteWait();
        const bool progressed = co_await wake;
        if (!alive)
            co_return false;
        if (!progressed) {
            qCInfo(lcLanShare).noquote() << "[LanShare] client stopped reading, response closed client=" << _clientAddress;
            closeQuietly();
        }
    }
    co_return _flushedBytes >= _queuedBytes;
}

channel::OneShot<bool> LanShareConnection::beginWriteWait()
{
    Q_ASSERT(!_writeWake);
    _writeWake.emplace();
    _writeWakeQueued = false;
    _writeWaitTimer.start(_limits.stallTimeout);
    return *_writeWake;
}

void LanShareConnection::wakeWriter()
{
    // Bytes written and a close in the same turn resume the writer once.
    if (!_writeWake || _writeWakeQueued)
        return;
    _writeWakeQueued = true;
    _writeWaitTimer.stop();
    // Resumed from the event loop, never inside a socket signal or a close; a call queued on
    // this connection is dropped with it (the destructor then wakes the writer).
    QMetaObject::invokeMethod(this, [this] { resumeWriter(true); }, Qt::QueuedConnection);
}

void LanShareConnection::resumeWriter(bool progressed)
{
    _writeWakeQueued = false;
    _writeWaitTimer.stop();
    if (!_writeWake)
        return;
    channel::OneShot<bool> wake = *std::exchange(_writeWake, std::nullopt);
    wake.set(progressed);
}

void LanShareConnection::finishStreamed(bool keepAlive)
{
    afterWrite(keepAlive);
}

void LanShareConnection::closeQuietly()
{
    if (_job)
        _job->cancel();
    if (!_closed)
        _socket->abort();
    markClosed();
}

void LanShareConnection::reset()
{
    if (!_closed) {
        // A zero linger makes the last close of the socket (the sending job may hold a copy)
        // discard the unsent bytes and reset the connection.
        const linger immediately{1, 0};
        ::setsockopt(static_cast<int>(_socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &immediately,
                     sizeof immediately);
    }
    closeQuietly();
}

void LanShareConnection::markClosed()
{
    if (_closed)
        return;
    _closed = true;
    _phase = Phase::closed;
    _deadline.stop();
    _keepAfterWrite.reset();
    wakeWriter();
    if (!_requestInFlight)
        deleteLater();
}

void LanShareConnection::requestEnded()
{
    _requestInFlight = false;
    if (_closed)
        deleteLater();
}

} // namespace wendro::lan_share
