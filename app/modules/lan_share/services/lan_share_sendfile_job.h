#pragma once

// Sends one response's head and then a range of a file over a connected socket with sendfile, on
// a thread of its own, so that a download at full speed never holds up the UI thread. Progress
// and the end are reported back through queued calls on the thread that created the job.
// moc cannot parse the coroutine headers and needs none of their declarations.
#ifndef Q_MOC_RUN
#include "channel/one_shot.h"
#endif

#include <QByteArray>
#include <QCoreApplication>
#include <QObject>

#include <chrono>
#include <cstdint>
#include <memory>

namespace wendro::lan_share {

// Delivers `value` to `slot` from the event loop, so that its waiter never resumes inside the
// destruction that ended its wait.
template<typename T>
void setFromEventLoop(channel::OneShot<T> slot, T value)
{
    auto deliver = [slot, value = std::move(value)]() mutable { slot.set(std::move(value)); };
    if (QCoreApplication *app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, std::move(deliver), Qt::QueuedConnection);
    else
        deliver();
}

class LanShareSendfileJob : public QObject {
    Q_OBJECT

public:
    enum class End { completed, failed, stalled, cancelled };

    struct Result {
        End end = End::cancelled;
        qint64 bodyBytesSent = 0;
        bool headSent = false;
    };

    // Both descriptors are duplicated; the caller keeps its own. The socket must be non-blocking.
    LanShareSendfileJob(int socketFd, int fileFd, QByteArray head, std::int64_t offset, std::int64_t count,
                        std::chrono::milliseconds stallTimeout, QObject *parent = nullptr);
    ~LanShareSendfileJob() override;

    void start();
    // Ends the sending soon: the socket is shut down, so a blocked send wakes at once.
    void cancel();

    // How the job ended, delivered once and always from the event loop: what the sending
    // thread reported, or, when the job is destroyed before that arrived, `cancelled` with the
    // body bytes reported so far. Holds no reference to the job, so a waiter may outlive it.
    channel::OneShot<Result> ended() const { return _ended; }

Q_SIGNALS:
    // The body bytes sent so far (the head not counted); at most every few milliseconds.
    void progressed(qint64 bodyBytesSent);

private:
    struct Shared;
    static void run(std::shared_ptr<Shared> shared);

    std::shared_ptr<Shared> _shared;
    channel::OneShot<Result> _ended;
    qint64 _reportedBytes = 0;
    bool _started = false;
};

} // namespace wendro::lan_share
