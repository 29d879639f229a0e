#include "core/database/database_worker.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

namespace wendro::core {

DatabaseWorker::DatabaseWorker()
    : _thread(std::make_unique<QThread>()), _jobContext(std::make_unique<QObject>()),
      _replyContext(std::make_unique<QObject>())
{
    _thread->setObjectName(QStringLiteral("wendro-database"));
    _jobContext->moveToThread(_thread.get());
    _thread->start();
}

DatabaseWorker::~DatabaseWorker()
{
    QThread *thread = _thread.get();
    if (QCoreApplication::instance()) {
        // Queued behind every job posted so far, so each of them still runs.
        QMetaObject::invokeMethod(_jobContext.get(), [thread] { thread->quit(); }, Qt::QueuedConnection);
    } else {
        // Once the application object is gone (a worker held by a static that outlives main),
        // posted calls are no longer delivered: the thread is told to stop directly.
        thread->quit();
    }
    _thread->wait();
    _jobContext.reset();
}

void DatabaseWorker::post(std::function<void()> job)
{
    QMetaObject::invokeMethod(_jobContext.get(), std::move(job), Qt::QueuedConnection);
}

void DatabaseWorker::deliver(QObject *context, std::function<void()> resume)
{
    // A result still queued when the worker is destroyed goes with the reply context.
    QMetaObject::invokeMethod(context, std::move(resume), Qt::QueuedConnection);
}

} // namespace wendro::core
