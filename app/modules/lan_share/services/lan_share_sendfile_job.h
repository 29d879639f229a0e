#pragma once

// Sends one response's head and then a range of a file over a connected socket with sendfile, on
// a thread of its own, so that a download at full speed never holds up the UI thread. Progress
// and the end are reported back through queued calls on the thread that created the job.
#include <QByteArray>
#include <QObject>

#include <chrono>
#include <cstdint>
#include <memory>

namespace wendro::lan_share {

class LanShareSendfileJob : public QObject {
    Q_OBJECT

public:
    enum class End { completed, failed, stalled, cancelled };

    // Both descriptors are duplicated; the caller keeps its own. The socket must be non-blocking.
    LanShareSendfileJob(int socketFd, int fileFd, QByteArray head, std::int64_t offset, std::int64_t count,
                        std::chrono::milliseconds stallTimeout, QObject *parent = nullptr);
    ~LanShareSendfileJob() override;

    void start();
    // Ends the sending soon: the socket is shut down, so a blocked send wakes at once.
    void cancel();

Q_SIGNALS:
    // The body bytes sent so far (the head not counted); at most every few milliseconds.
    void progressed(qint64 bodyBytesSent);
    void finished(wendro::lan_share::LanShareSendfileJob::End end, qint64 bodyBytesSent, bool headSent);

private:
    struct Shared;
    static void run(std::shared_ptr<Shared> shared);

    std::shared_ptr<Shared> _shared;
    bool _started = false;
};

} // namespace wendro::lan_share
