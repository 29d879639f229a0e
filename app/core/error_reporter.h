#pragma once

#include "core/core_logging.h"

#include <QCoroTask>
#include <QLoggingCategory>
#include <QMutex>
#include <QString>

#include <exception>
#include <functional>

namespace wendro::core {

// Records framework errors and uncaught asynchronous errors, as fatal, in a size-capped log in
// the application's data folder. Nothing is sent anywhere. When the log passes its cap it is
// moved to "<file>.1" (replacing the previous one), so at most twice the cap is kept.
class ErrorReporter {
public:
    static constexpr qint64 kDefaultMaxBytes = 1024 * 1024;

    static ErrorReporter &instance();
    static QString defaultFilePath();

    void configure(QString filePath, qint64 maxBytes = kDefaultMaxBytes);
    const QString &filePath() const { return _filePath; }

    // Switched on at every start.
    void setCollectionEnabled(bool enabled);

    void recordError(const QString &reason, const QString &detail, bool fatal);
    void recordException(std::exception_ptr error, const QString &context, bool fatal = true);

    // Routes Qt's warnings of framework errors (QML errors among them) here as fatal reports.
    void installFrameworkHook();

private:
    ErrorReporter() = default;

    QMutex _mutex;
    QString _filePath;
    qint64 _maxBytes = kDefaultMaxBytes;
    bool _enabled = false;
};

// Text of an exception for logs and reports.
QString describeException(std::exception_ptr error);

// How a failure that comes out of a task nobody awaits is reported.
enum class DetachedFailure {
    // An uncaught asynchronous error: logged as critical and recorded as fatal.
    fatal,
    // An expected failure of a fire-and-forget step: one warning line in the caller's category.
    warning,
};

// Starts a task without awaiting it. A failure that comes out of it is reported as the severity
// says; a warning goes to the given category as "<context> failed error=<text>".
void runDetached(QCoro::Task<void> task, QString context, DetachedFailure severity = DetachedFailure::fatal,
                 const QLoggingCategory &category = lcErrors());

// Awaits the task; a failure that comes out of it is logged as a warning line, as above, and
// goes no further.
QCoro::Task<void> logFailure(QCoro::Task<void> task, QString context, const QLoggingCategory &category);

} // namespace wendro::core
