#include "modules/lan_share/services/lan_share_connection.h"

#include "modules/lan_share/services/lan_share_log.h"

#include <QCoroSignal>
#include <QHostAddress>
#include <QTcpSocket>

#include <sys/socket.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

namespace wendro::lan_share {

namespace http = boost::beast::http;

namespace {

// Unsent bytes of a streamed answer above which the writer waits for the client.
constexpr qint64 kStreamHighWater = 512 * 1024;

std::optional<QByteArray> headerValue(const http::request<http::empty_body> &request, http::field field)
{
    const auto it = request.find(field);
    if (it == request.end())
        return std::nullopt;
    const auto value = it->value();
    return QByteArray(value.data(), static_cast<qsizetype>(value.size()));
}

} // namespace

struct LanShareConnection::Parser {
    http::request_parser<http::empty_body> parser;
};

LanShareConnection::LanShareConnection(QTcpSocket *socket, const LanShareServerLimits &limits, RequestHandler handler,
                                       OversizedHeadHandler oversized, QObject *parent)
    : QObject(parent), _socket(socket), _limits(limits), _handler(std::move(handler)), _oversized(std::move(oversized))
{
    _socket->setParent(this);
    // Unread input stays in the kernel: at most one head's worth is ever taken into memory.
    _socket->setReadBufferSize(_limits.maxHeadBytes + 1);
    const QHostAddress peer = _socket->peerAddress();
    if (!peer.isNull()) {
        bool isV4 = false;
        const quint32 v4 = peer.toIPv4Address(&isV4);
        _clientAddress = isV4 ? QHostAddress(v4).toString() : peer.toString();
    }
    _deadline.setSingleShot(true);
    connect(&_deadline, &QTimer::timeout, this, [this] {
        qCInfo(lcLanShare).noquote() << "[LanShare] connection closed: no complete request head in time client=" << _clientAddress;
        closeQuietly();
    });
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
}

void LanShareConnection::startHead()
{
    if (_closed)
        return;
    _phase = Phase::readingHead;
    _parser = std::make_unique<Parser>();
    _parser->parser.header_limit(static_cast<std::uint32_t>(_limits.maxHeadBytes));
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
    boost::beast::error_code ec;
    auto &parser = _parser->parser;
    const std::size_t used = parser.put(boost::asio::buffer(_pending.constData(), static_cast<std::size_t>(_pending.size())), ec);
    _pending.remove(0, static_cast<qsizetype>(used));
    if (ec == http::error::need_more) {
        if (_pending.size() > _limits.maxHeadBytes) {
            ec = http::error::header_limit;
        } else {
            return;
        }
    }
    if (ec == http::error::header_limit) {
        qCInfo(lcLanShare).noquote() << "[LanShare] request head over" << _limits.maxHeadBytes << "bytes refused client=" << _clientAddress;
        _deadline.stop();
        _phase = Phase::handling;
        _pending.clear();
        _requestInFlight = true;
        _oversized(this);
        requestEnded();
        return;
    }
    if (ec || !parser.is_header_done()) {
        qCInfo(lcLanShare).noquote() << "[LanShare] malformed request head, connection closed client=" << _clientAddress
                                     << "error=" << QString::fromStdString(ec.message());
        closeQuietly();
        return;
    }
    const auto &head = parser.get();
    LanShareRequest request;
    const auto method = head.method_string();
    request.method = QByteArray(method.data(), static_cast<qsizetype>(method.size()));
    const auto target = head.target();
    request.target = QByteArray(target.data(), static_cast<qsizetype>(target.size()));
    request.version = head.version();
    request.range = headerValue(head, http::field::range);
    request.ifRange = headerValue(head, http::field::if_range);
    request.userAgent = headerValue(head, http::field::user_agent);
    // A body is never read, so the connection cannot carry a further request after one.
    request.keepAlive = head.keep_alive() && parser.is_done();
    _deadline.stop();
    _phase = Phase::handling;
    _parser.reset();
    _requestInFlight = true;
    ++_servedRequests;
    _handler(this, std::move(request));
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
    } else {
        _phase = Phase::closed;
        _socket->disconnectFromHost();
    }
}

void LanShareConnection::onBytesWritten(qint64 bytes)
{
    _flushedBytes += bytes;
    Q_EMIT writeStateChanged();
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
    QPointer<LanShareConnection> self(this);
    auto *job = new LanShareSendfileJob(static_cast<int>(_socket->socketDescriptor()), fileFd, std::move(head), offset, count,
                                        _limits.stallTimeout, this);
    _job = job;
    connect(job, &LanShareSendfileJob::progressed, this, [progress](qint64 sent) { progress(sent); });
    job->start();
    const auto [end, sent, headSent] = co_await qCoro(job, &LanShareSendfileJob::finished);
    if (!self)
        co_return outcome;
    job->deleteLater();
    _job.clear();
    outcome.bodyBytesSent = sent;
    outcome.headSent = headSent;
    outcome.stalled = end == LanShareSendfileJob::End::stalled;
    // Every byte reached the kernel; the client may well have closed since.
    outcome.completed = end == LanShareSendfileJob::End::completed;
    if (outcome.stalled)
        qCInfo(lcLanShare).noquote() << "[LanShare] client stopped reading, response closed client=" << _clientAddress;
    if (end != LanShareSendfileJob::End::completed)
        closeQuietly();
    co_return outcome;
}

QCoro::Task<bool> LanShareConnection::writeStreamed(QByteArray bytes)
{
    if (_closed)
        co_return false;
    QPointer<LanShareConnection> self(this);
    _queuedBytes += _socket->write(bytes);
    while (self && !_closed && _socket->bytesToWrite() > kStreamHighWater) {
        const auto changed = co_await qCoro(this, &LanShareConnection::writeStateChanged, _limits.stallTimeout);
        if (!self)
            co_return false;
        if (!changed) {
            qCInfo(lcLanShare).noquote() << "[LanShare] client stopped reading, response closed client=" << _clientAddress;
            closeQuietly();
        }
    }
    co_return self && !_closed;
}

QCoro::Task<bool> LanShareConnection::drain()
{
    QPointer<LanShareConnection> self(this);
    while (self && !_closed && _flushedBytes < _queuedBytes) {
        const auto changed = co_await qCoro(this, &LanShareConnection::writeStateChanged, _limits.stallTimeout);
        if (!self)
            co_return false;
        if (!changed) {
            qCInfo(lcLanShare).noquote() << "[LanShare] client stopped reading, response closed client=" << _clientAddress;
            closeQuietly();
        }
    }
    co_return self && _flushedBytes >= _queuedBytes;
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
    Q_EMIT writeStateChanged();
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
