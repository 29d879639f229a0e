#include "host/platform/file_remover.h"

#include <QFile>
#include <QPromise>

#include <sys/stat.h>
#include <unistd.h>

namespace wendro::host {

FileRemover::FileRemover()
{
    _worker.setMaxThreadCount(1);
}

FileRemover::~FileRemover()
{
    _worker.waitForDone();
}

QFuture<void> FileRemover::removeRegularFile(const QString &path)
{
    return queue([encoded = QFile::encodeName(path)] {
        struct stat info {};
        if (::lstat(encoded.constData(), &info) == 0 && S_ISREG(info.st_mode))
            (void)::unlink(encoded.constData());
    });
}

QFuture<void> FileRemover::afterQueued()
{
    return queue([] {});
}

QFuture<void> FileRemover::queue(std::function<void()> work)
{
    // A promise's future, not QtConcurrent's: waiting for one of those may run its task on the
    // waiting thread, ahead of the removals queued before it.
    auto promise = std::make_shared<QPromise<void>>();
    QFuture<void> future = promise->future();
    promise->start();
    _worker.start([promise, work = std::move(work)] {
        work();
        promise->finish();
    });
    return future;
}

void FileRemover::waitForDone()
{
    _worker.waitForDone();
}

} // namespace wendro::host
