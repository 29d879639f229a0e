#pragma once

// Removes the files the host owns (temporary folder archives) on a worker thread of its own, one
// after another in the order asked. Unlinking a large file frees its blocks within the call, a
// second or more for a few gigabytes on some disks, which must not hold the thread that asks.
#include <QFuture>
#include <QString>
#include <QThreadPool>

#include <functional>

namespace wendro::host {

class FileRemover {
public:
    FileRemover();
    // Waits for the removals still queued: nothing asked for is left behind.
    ~FileRemover();
    FileRemover(const FileRemover &) = delete;
    FileRemover &operator=(const FileRemover &) = delete;

    // Unlinks `path` when it names a regular file; a link, a folder or anything else put in
    // its place stays, and a failure is ignored. Finished once it is done.
    QFuture<void> removeRegularFile(const QString &path);
    // Finished once every removal asked for before it is done.
    QFuture<void> afterQueued();
    // Waits until every removal asked for is done.
    void waitForDone();

private:
    // Runs `work` on the worker after everything queued before it.
    QFuture<void> queue(std::function<void()> work);

    QThreadPool _worker;
};

} // namespace wendro::host
