#include "folder_zip64_builder.h"

#include "core/errors.h"
#include "modules/lan_share/services/zip64_file_stream.h"
#include "modules/lan_share/services/zip64_store_writer.h"
#include "modules/peer_transfer/services/transfer_services_log.h"

#include <QCoroFuture>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QStandardPaths>
#include <QUuid>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <atomic>
#include <sys/stat.h>

namespace wendro::peer_transfer {

using lan_share::Zip64SourceChangedException;
using lan_share::Zip64StoreWriter;

namespace {

const QString kTag = QStringLiteral("[FolderZip64:App] ");

QString replaceUnsafeCharacters(const QString &name)
{
    QString out = name;
    for (QChar &c : out) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.unicode() < 32)
            c = QLatin1Char('_');
    }
    return out.trimmed();
}

[[noreturn]] void throwSizeChanged()
{
    throw core::PlatformException(QStringLiteral("size_mismatch"), QStringLiteral("文件夹内容大小已发生变化"));
}

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

// The archive progress of a byte count at file index `index` of `count`.
double archiveProgress(std::int64_t bytes, std::int64_t index, std::int64_t count, std::int64_t folderSize)
{
    if (folderSize >= 1)
        return clamp01(double(bytes) / double(folderSize));
    return count == 0 ? 1.0 : clamp01(double(index) / double(count));
}

QString describe(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const core::PlatformException &e) {
        return QStringLiteral("PlatformException(%1, %2)").arg(e.code(), e.message());
    } catch (const core::AppError &e) {
        return e.message();
    } catch (const std::exception &e) {
        return QString::fromLocal8Bit(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

// A file's readable source as the host answered openSource.
struct ReadableSource {
    bool native = false;
    QString path;
};

// Shared between the UI thread and one copy worker.
struct CopyShared {
    std::atomic<bool> cancelled{false};
    // Set on the UI thread once the copy's result was taken.
    std::atomic<bool> finished{false};
};

} // namespace

FolderZip64Builder::FolderZip64Builder(std::shared_ptr<NativeTransferPlatform> platform,
                                       std::shared_ptr<lan_share::LanShareNativeSourceReader> sourceReader,
                                       std::shared_ptr<const FolderZip64Texts> texts,
                                       TemporaryDirectory temporaryDirectory)
    : _platform(std::move(platform)), _sourceReader(std::move(sourceReader)), _texts(std::move(texts)),
      _temporaryDirectory(std::move(temporaryDirectory))
{
    if (!_temporaryDirectory)
        _temporaryDirectory = [] { return QStandardPaths::writableLocation(QStandardPaths::CacheLocation); };
}

QString FolderZip64Builder::rootName(const QString &displayName) const
{
    const QString name = replaceUnsafeCharacters(displayName);
    if (name.isEmpty() || name == QStringLiteral(".") || name == QStringLiteral(".."))
        return _texts->peerTransferSharedFolderName();
    return name;
}

QString FolderZip64Builder::downloadName(const QString &displayName) const
{
    const QString name = replaceUnsafeCharacters(displayName);
    return (name.isEmpty() ? _texts->peerTransferSharedFolderName() : name) + QStringLiteral(".zip");
}

bool FolderZip64Builder::isSafeRelativePath(const QString &path)
{
    if (path.isEmpty() || path.startsWith(QLatin1Char('/')) || path.contains(QLatin1Char('\\')))
        return false;
    const QStringList parts = path.split(QLatin1Char('/'));
    for (const QString &part : parts) {
        if (part.isEmpty() || part == QStringLiteral(".") || part == QStringLiteral(".."))
            return false;
        for (const QChar c : part) {
            if (c.unicode() < 32)
                return false;
        }
    }
    return true;
}

void FolderZip64Builder::dispose(const FolderZip64Artifact &artifact) const
{
    QFile::remove(artifact.path);
}

QCoro::Task<FolderZip64Artifact> FolderZip64Builder::build(TransferFile folder, CancelCheck isCancelled,
                                                           Progress onProgress)
{
    if (folder.kind != TransferSourceKind::folder)
        throw core::ArgumentError(QStringLiteral("Invalid argument (source): 必须是文件夹: %1").arg(folder.displayName));

    QElapsedTimer stopwatch;
    stopwatch.start();
    const std::int64_t fileCount = folder.files.size();
    const std::int64_t directoryCount = folder.directories.size();
    const std::int64_t folderSize = folder.sizeBytes;
    qCInfo(lcTransferServices).noquote().nospace()
        << kTag << "开始构建：name=" << folder.displayName << " files=" << fileCount
        << " directories=" << directoryCount << " sizeBytes=" << folderSize;

    auto checkCancelled = [&isCancelled] {
        if (isCancelled && isCancelled())
            throw FolderZip64Cancelled();
    };
    auto report = [&onProgress](double fraction, const QString &text) {
        if (onProgress)
            onProgress(fraction, text);
    };
    checkCancelled();

    const QString archiveDir = QDir(_temporaryDirectory()).filePath(QStringLiteral("folder_zip64"));
    if (!QDir().mkpath(archiveDir))
        throw core::PlatformException(QStringLiteral("io"), QStringLiteral("无法创建临时目录：") + archiveDir);
    // The archives hold the user's files: only this user may list or read them.
    ::chmod(QFile::encodeName(archiveDir).constData(), 0700);
    const QString archivePath =
        archiveDir + QLatin1Char('/') + QUuid::createUuid().toString(QUuid::WithoutBraces) + QStringLiteral(".zip");
    // The writer opens the file 0600; it belongs to this build until it answers.
    auto writer = std::make_shared<Zip64StoreWriter>(archivePath);

    // Receives the worker's progress on the UI thread; destroyed with the build, which drops
    // any progress still queued for it.
    QObject context;
    std::exception_ptr failure;
    FolderZip64Artifact artifact;
    try {
        report(0.0, _texts->peerTransferZip64Creating());
        writer->open();

        const QString root = rootName(folder.displayName);
        QSet<QString> written;
        writer->addDirectory(root);
        written.insert(root + QLatin1Char('/'));

        QStringList directories = folder.directories;
        std::sort(directories.begin(), directories.end());
        for (qsizetype i = 0; i < directories.size(); ++i) {
            checkCancelled();
            const QString &relative = directories[i];
            if (!isSafeRelativePath(relative))
                throw core::FormatException(QStringLiteral("文件夹包含不安全的相对路径"));
            const QString name = root + QLatin1Char('/') + relative + QLatin1Char('/');
            if (!written.contains(name)) {
                written.insert(name);
                writer->addDirectory(name);
            }
            if ((i + 1) % 500 == 0 || i + 1 == directories.size()) {
                report(0.0, _texts->peerTransferZip64WritingFolders(i + 1, directories.size()));
                qCInfo(lcTransferServices).noquote().nospace()
                    << kTag << "目录结构进度：" << (i + 1) << "/" << directories.size()
                    << " elapsedMs=" << stopwatch.elapsed();
            }
        }

        QList<TransferFolderFile> files = folder.files;
        std::sort(files.begin(), files.end(),
                  [](const TransferFolderFile &a, const TransferFolderFile &b) { return a.relativePath < b.relativePath; });
        std::int64_t processed = 0;
        qint64 lastLogMs = -1;
        QByteArray buffer(lan_share::Zip64FileChunkStream::kChunkSize, Qt::Uninitialized);
        const qsizetype n = files.size();
        for (qsizetype i = 0; i < n; ++i) {
            checkCancelled();
            const TransferFolderFile &file = files[i];
            if (!isSafeRelativePath(file.relativePath))
                throw core::FormatException(QStringLiteral("文件夹包含不安全的相对路径"));
            const QString name = root + QLatin1Char('/') + file.relativePath;
            if (written.contains(name))
                throw core::FormatException(QStringLiteral("压缩包中存在重复文件路径"));
            written.insert(name);

            // Resolve the readable source.
            PlatformOperationDto open =
                PlatformOperationDto::withToken(PlatformOperationKindDto::openSource, folder.sourceToken);
            open.relativePath = file.relativePath;
            const PlatformOperationResultDto opened = co_await _platform->dispatch(std::move(open));
            if (opened.errorCode)
                throw core::PlatformException(
                    stableErrorCodeText(*opened.errorCode),
                    opened.message && !opened.message->isEmpty() ? *opened.message : QStringLiteral("源文件访问权限已失效"),
                    channel::ChannelMap{{QStringLiteral("retryable"), opened.retryable}});
            ReadableSource source;
            if (opened.platformHandleType == PlatformHandleTypeDto::androidSafPfd) {
                if (!opened.fileDescriptor)
                    throw core::PlatformException(QStringLiteral("file_access_lost"),
                                                  QStringLiteral("Android 未返回可读取的文件描述符"));
                source.native = true;
            } else {
                if (!opened.path || opened.path->trimmed().isEmpty())
                    throw core::PlatformException(QStringLiteral("file_access_lost"),
                                                  QStringLiteral("系统未返回可读取的文件句柄"));
                source.path = *opened.path;
            }

            const std::int64_t expected = file.sizeBytes;
            const QString packagingText = _texts->peerTransferZip64PackagingFile(i + 1, n);
            const std::int64_t processedBefore = processed;
            auto reportBytes = [&report, processedBefore, i, n, folderSize, packagingText](quint64 writtenSoFar) {
                report(0.98 * archiveProgress(processedBefore + std::int64_t(writtenSoFar), i, n, folderSize),
                       packagingText);
            };

            if (source.native) {
                // Content-provider chunks arrive over a channel: copied here, chunk by chunk.
                writer->beginFile(name, quint64(expected), file.modifiedUnixMs);
                std::int64_t offset = 0;
                for (;;) {
                    checkCancelled();
                    const std::int64_t left = expected - offset;
                    const std::int64_t wanted =
                        left == std::numeric_limits<std::int64_t>::max()
                            ? 1
                            : std::min<std::int64_t>(left + 1, lan_share::LanShareNativeSourceReader::kMaxChunkBytes);
                    const QByteArray chunk =
                        co_await _sourceReader->read(folder.sourceToken, file.relativePath, offset, wanted);
                    if (chunk.isEmpty())
                        break;
                    if (chunk.size() > wanted || offset + chunk.size() > expected)
                        throwSizeChanged();
                    offset += chunk.size();
                    reportBytes(writer->writeFileChunk(chunk));
                    if (chunk.size() < wanted)
                        break;
                }
                if (offset != expected)
                    throwSizeChanged();
                writer->endFile();
            } else {
                auto shared = std::make_shared<CopyShared>();
                QPointer<QObject> receiver(&context);
                // Progress goes back to the UI thread, which also asks the caller's check there
                // and raises the flag the worker reads before every chunk.
                auto progressFromWorker = [shared, receiver, reportBytes, &isCancelled](quint64 writtenSoFar) {
                    QMetaObject::invokeMethod(
                        receiver.data(),
                        [shared, reportBytes, &isCancelled, writtenSoFar] {
                            // Progress that arrives after the copy was awaited is stale.
                            if (shared->finished.load(std::memory_order_relaxed))
                                return;
                            reportBytes(writtenSoFar);
                            if (isCancelled && isCancelled())
                                shared->cancelled.store(true, std::memory_order_relaxed);
                        },
                        Qt::QueuedConnection);
                };
                const QString path = source.path;
                const std::int64_t modified = file.modifiedUnixMs;
                QByteArray *chunkBuffer = &buffer;
                // Built outside the co_await: g++ 12 mishandles temporaries with captures there.
                auto copy = [writer, shared, progressFromWorker, path, name, expected, modified,
                             chunkBuffer]() -> std::exception_ptr {
                        try {
                            lan_share::Zip64FileChunkStream stream(path, *chunkBuffer);
                            writer->addFile(
                                name, stream,
                                [shared] {
                                    if (shared->cancelled.load(std::memory_order_relaxed))
                                        throw FolderZip64Cancelled();
                                },
                                quint64(expected), modified, progressFromWorker);
                            return {};
                        } catch (...) {
                            return std::current_exception();
                        }
                };
                QFuture<std::exception_ptr> copying = QtConcurrent::run(std::move(copy));
                std::exception_ptr copyFailure = co_await copying;
                shared->finished.store(true, std::memory_order_relaxed);
                if (copyFailure)
                    std::rethrow_exception(copyFailure);
            }

            processed += expected;
            const double p = folderSize >= 1 ? clamp01(double(processed) / double(folderSize))
                                             : clamp01(double(i + 1) / double(n));
            report(0.98 * p, _texts->peerTransferZip64PackagedFiles(i + 1, n));
            const qint64 now = stopwatch.elapsed();
            if (i == 0 || (i + 1) % 500 == 0 || i + 1 == n || (lastLogMs >= 0 && now - lastLogMs > 1999)) {
                lastLogMs = now;
                qCInfo(lcTransferServices).noquote().nospace()
                    << kTag << "文件进度：" << (i + 1) << "/" << n << " processedBytes=" << processed
                    << " elapsedMs=" << now;
            }
        }

        checkCancelled();
        report(0.99, _texts->peerTransferZip64WritingIndex());
        writer->finish();

        checkCancelled();
        const std::int64_t size = QFileInfo(archivePath).size();
        report(1.0, _texts->peerTransferZip64Ready());
        qCInfo(lcTransferServices).noquote().nospace()
            << kTag << "构建完成：sizeBytes=" << size << " elapsedMs=" << stopwatch.elapsed();
        artifact = FolderZip64Artifact{archivePath, downloadName(folder.displayName), size};
    } catch (const Zip64SourceChangedException &) {
        try {
            throwSizeChanged();
        } catch (...) {
            failure = std::current_exception();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        qCWarning(lcTransferServices).noquote().nospace()
            << kTag << "构建中止：" << describe(failure) << " elapsedMs=" << stopwatch.elapsed();
        if (!writer->isFinished())
            writer->abort();
        QFile::remove(archivePath);
        std::rethrow_exception(failure);
    }
    co_return artifact;
}

} // namespace wendro::peer_transfer
