#pragma once

// One browser connection to the share server: reads request heads with Boost.Beast's parser
// under the server's limits, hands each complete head to the server, and writes the answers.
// Request bodies are never read: a request that announces one is answered and the connection
// closed afterwards, gracefully, so that the answer reaches a client still sending its body.
#include "modules/lan_share/services/lan_share_log.h"
#include "modules/lan_share/services/lan_share_request_head.h"
#include "modules/lan_share/services/lan_share_sendfile_job.h"

#include <QByteArray>
// moc cannot parse the coroutine headers and needs none of their declarations.
#ifndef Q_MOC_RUN
#include "channel/one_shot.h"
#include "core/task_scope.h"

#include <QCoroTask>
#endif
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QTcpSocket;

namespace wendro::lan_share {

struct LanShareServerLimits {
    // The longest request head; a longer one is answered with 431.
    int maxHeadBytes = 16 * 1024;
    // From a connection's first byte of a request to the end of its head.
    std::chrono::milliseconds headDeadline{10000};
    // How long a connection may wait for the first byte of a request.
    std::chrono::milliseconds idleTimeout{30000};
    // How long a response may wait for a client that reads nothing.
    std::chrono::milliseconds stallTimeout{60000};
    // Open connections at most; later ones are closed at once.
    int maxConnections = 256;
    // Open connections from one client address at most, so that one device cannot hold every
    // connection; later ones from that address are closed at once.
    int maxConnectionsPerAddress = 16;
    // After the answer to a request whose body (or the rest of an oversized head) was not read:
    // how long and how many bytes of that input are read and dropped before the connection is
    // closed. Closing with unread input resets the connection, which can discard the answer.
    std::chrono::milliseconds lingerTimeout{5000};
    qint64 lingerBytes = 4 * 1024 * 1024;
};

// How a streamed body ended.
struct LanShareStreamOutcome {
    std::int64_t bodyBytesSent = 0;
    bool headSent = false;
    // Every byte went out and the connection is still usable.
    bool completed = false;
    bool stalled = false;
};

class LanShareConnection : public QObject {
    Q_OBJECT

public:
    using RequestHandler = std::function<void(LanShareConnection *, LanShareRequest)>;
    // A head longer than the limit arrived; the handler answers it and the connection closes.
    using OversizedHeadHandler = std::function<void(LanShareConnection *)>;
    // Logs a refusal through the server's limited refusal log.
    using RefusalLogger = std::function<void(LanShareRefusal, const QString &)>;

    LanShareConnection(QTcpSocket *socket, const LanShareServerLimits &limits, RequestHandler handler,
                       OversizedHeadHandler oversized, RefusalLogger refused, QObject *parent);
    ~LanShareConnection() override;

    // The remote IP address text (an IPv4-mapped address as plain IPv4); empty when unknown.
    static QString clientAddressOf(const QTcpSocket &socket);
    QString clientAddress() const { return _clientAddress; }
    bool isOpen() const { return !_closed; }
    // Whether the client is gone as far as the kernel already knows: it reset the connection or
    // closed both ways (a client that only stopped sending may still be reading). Never waits.
    bool clientHasGone() const;

    // Writes a whole answer; afterwards reads the next request when keepAlive holds, else closes.
    void sendResponse(const QByteArray &head, const QByteArray &body, bool keepAlive);

    // Sends the head and count bytes of the file from offset on a worker thread.
    QCoro::Task<LanShareStreamOutcome> streamFile(QByteArray head, int fileFd, std::int64_t offset, std::int64_t count,
                                                  std::function<void(std::int64_t)> progress);

    // Writes bytes of a streamed answer from this thread; waits while much is unsent. False when
    // the connection closed or the client read nothing for the stall time.
    QCoro::Task<bool> writeStreamed(QByteArray bytes);
    // Waits until every written byte left; false as for writeStreamed.
    QCoro::Task<bool> drain();

    // After a streamed answer: the next request when keepAlive holds, else a close.
    void finishStreamed(bool keepAlive);

    // Drops the connection at once (a running worker is cancelled).
    void closeQuietly();
    // Closes at once when the link stops: what the client has not read yet is dropped and the
    // connection is reset, instead of draining to a slow reader for seconds after the stop.
    void reset();

    // The handling of the current request ended; a closed connection may go now.
    void requestEnded();

private:
    // Lingering: the answer is out and the sending side shut down; input is read and dropped.
    enum class Phase { readingHead, handling, lingering, closed };

    void startHead();
    void onReadyRead();
    void parsePending();
    void onBytesWritten(qint64 bytes);
    void afterWrite(bool keepAlive);
    void startLingering();
    void markClosed();
    // The wake of a writer that waits until the socket took bytes or the connection closed
    // (true) or the stall time passed without either (false).
    channel::OneShot<bool> beginWriteWait();
    void wakeWriter();
    void resumeWriter(bool progressed);

    QTcpSocket *_socket;
    LanShareServerLimits _limits;
    RequestHandler _handler;
    OversizedHeadHandler _oversized;
    RefusalLogger _refused;
    QString _clientAddress;
    std::unique_ptr<LanShareHeadParser> _parser;
    QByteArray _pending;
    QTimer _deadline;
    Phase _phase = Phase::readingHead;
    bool _closed = false;
    bool _requestInFlight = false;
    bool _headStarted = false;
    int _servedRequests = 0;
    // Bytes given to the socket and bytes it reported written, to tell a drained answer from a lost one.
    qint64 _queuedBytes = 0;
    qint64 _flushedBytes = 0;
    // Set while a whole answer is being written: what follows it.
    std::optional<bool> _keepAfterWrite;
    // The request left input unread (a body, the rest of an oversized head).
    bool _unreadInput = false;
    qint64 _lingerDiscarded = 0;
    QPointer<LanShareSendfileJob> _job;
    // The wake of the coroutine waiting in writeStreamed or drain (one answer is written at a
    // time), set once by a queued call of this connection or by the stall timer, or, when the
    // connection is destroyed first, from the event loop with false.
    std::optional<channel::OneShot<bool>> _writeWake;
    bool _writeWakeQueued = false;
    QTimer _writeWaitTimer;
    core::TaskScope _scope;
};

} // namespace wendro::lan_share
