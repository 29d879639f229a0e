#include "error_reporter.h"
#include "core/core_logging.h"

#include "errors.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace wendro::core {

namespace {
QtMessageHandler previousHandler = nullptr;

void frameworkMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (previousHandler)
        previousHandler(type, context, message);
    const QLatin1StringView category(context.category ? context.category : "");
    // Framework errors: QML errors and Qt's own critical messages. Our own categories log
    // through the normal path only.
    const bool ownCategory = category.startsWith(QLatin1StringView("wendro."));
    const bool qmlError = category.startsWith(QLatin1StringView("qml")) || category.startsWith(QLatin1StringView("js"));
    if (ownCategory)
        return;
    if (type == QtCriticalMsg || type == QtFatalMsg || (type == QtWarningMsg && qmlError))
        ErrorReporter::instance().recordError(QStringLiteral("framework"), message, true);
}
} // namespace

ErrorReporter &ErrorReporter::instance()
{
    static ErrorReporter reporter;
    return reporter;
}

QString ErrorReporter::defaultFilePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/error-reports.log");
}

void ErrorReporter::configure(QString filePath, qint64 maxBytes)
{
    QMutexLocker lock(&_mutex);
    _filePath = std::move(filePath);
    _maxBytes = maxBytes;
}

void ErrorReporter::setCollectionEnabled(bool enabled)
{
    QMutexLocker lock(&_mutex);
    _enabled = enabled;
}

void ErrorReporter::recordError(const QString &reason, const QString &detail, bool fatal)
{
    QMutexLocker lock(&_mutex);
    if (!_enabled || _filePath.isEmpty())
        return;
    QDir().mkpath(QFileInfo(_filePath).absolutePath());
    QFileInfo info(_filePath);
    if (info.exists() && info.size() >= _maxBytes) {
        const QString previous = _filePath + QStringLiteral(".1");
        QFile::remove(previous);
        QFile::rename(_filePath, previous);
    }
    QFile file(_filePath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return;
    QString line = QStringLiteral("%1 %2 reason=%3 detail=%4\n")
                       .arg(QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs),
                            fatal ? QStringLiteral("FATAL") : QStringLiteral("ERROR"), reason,
                            QString(detail).replace(QLatin1Char('\n'), QStringLiteral("\\n")));
    // One entry never takes more than the cap.
    QByteArray bytes = line.toUtf8();
    if (bytes.size() > _maxBytes)
        bytes = bytes.left(_maxBytes - 1) + '\n';
    file.write(bytes);
}

void ErrorReporter::recordException(std::exception_ptr error, const QString &context, bool fatal)
{
    recordError(context, describeException(error), fatal);
}

void ErrorReporter::installFrameworkHook()
{
    if (!previousHandler)
        previousHandler = qInstallMessageHandler(frameworkMessageHandler);
}

QString describeException(std::exception_ptr error)
{
    if (!error)
        return QStringLiteral("no error");
    try {
        std::rethrow_exception(error);
    } catch (const PlatformException &e) {
        return QStringLiteral("PlatformException(%1): %2").arg(e.code(), e.message());
    } catch (const AppError &e) {
        return e.message();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown exception");
    }
}

// The category by reference: categories are static objects that outlive every task.
QCoro::Task<void> logFailure(QCoro::Task<void> task, QString context, const QLoggingCategory &category)
{
    try {
        co_await std::move(task);
    } catch (...) {
        if (category.isWarningEnabled())
            QMessageLogger(nullptr, 0, nullptr, category.categoryName()).warning().noquote()
                << QStringLiteral("%1 failed error=%2").arg(context, describeException(std::current_exception()));
    }
}

void runDetached(QCoro::Task<void> task, QString context, DetachedFailure severity, const QLoggingCategory &category)
{
    if (severity == DetachedFailure::warning) {
        logFailure(std::move(task), std::move(context), category);
        return;
    }
    [](QCoro::Task<void> task, QString context) -> QCoro::Task<void> {
        try {
            co_await task;
        } catch (...) {
            const auto error = std::current_exception();
            qCCritical(lcErrors).noquote() << QStringLiteral("[App] 未捕获的异步错误 context=%1 error=%2")
                                                  .arg(context, describeException(error));
            ErrorReporter::instance().recordException(error, context, true);
        }
    }(std::move(task), std::move(context));
}

} // namespace wendro::core
