#include "folder_zip64_builder.h"

#include "core/error_reporter.h"
#include "core/errors.h"
#include "infrastructure/transfer/transfer_services_log.h"
#include "contained_open/contained_open.h"
#include "infrastructure/zip64/zip64_file_stream.h"
#include "infrastructure/zip64/zip64_store_writer.h"
#include "l10n/app_l10n.h"

#include <QCoroFuture>
#include <QCoroTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QPromise>
#include <QSet>
#include <QStandardPaths>
#include <QUuid>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wendro::peer_transfer {

using lan_share::Zip64FileModifiedException;
using lan_share::Zip64FileStamp;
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

core::PlatformException typeChanged()
{
    return core::PlatformException(QStringLiteral("file_access_lost"), QStringLiteral("文件夹中的文件类型已发生变化。"));
}

// A member the host listed is no longer there, or its folder is gone: the folder changed while
// it was packed.
core::PlatformException folderChanged()
{
    return core::PlatformException(QStringLiteral("folder_changed"), QStringLiteral("文件夹在打包期间发生了变化"));
}

bool isGone(const std::system_error &error)
{
    return error.code().category() == std::generic_category() &&
           (error.code().value() == ENOENT || error.code().value() == ENOTDIR);
}

core::PlatformException folderReplaced()
{
    return core::PlatformException(QStringLiteral("file_access_lost"), QStringLiteral("所选文件夹已被移动或替换。"));
}

core::PlatformException sizeChanged()
{
    return core::PlatformException(QStringLiteral("size_mismatch"), QStringLiteral("文件夹内容大小已发生变化"));
}

// Unlinking frees a file's blocks within the call (a second or more for gigabytes on some
// disks), so it runs on a worker; the future finishes once the file is gone. Errors are ignored.
QFuture<void> removeOffThread(QString path)
{
    return QtConcurrent::run([path = std::move(path)] { QFile::remove(path); });
}

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

// The archive progress of a byte count at file index `index` of `count`.
double archiveProgress(std::int64_t bytes, std::int64_t index, std::int64_t count, std::int64_t folderSize)
{
    if (folderSize >= 1)
        return clamp01(double(bytes) / double(folderSize));
    return count == 0 ? 1.0 : clamp01(double(index) / double(count));
}

// A file's readable source as the host answered openSource.
struct ReadableSource {
    bool native = false;
    QString path;
};

// The readable source of the host's answer for a file; a failed call, a refusal, or an answer
// without the handle it names is raised.
ReadableSource readableSource(const OpenedFolderFile &answer)
{
    if (answer.failure)
        std::rethrow_exception(answer.failure);
    const PlatformOperationResultDto &opened = answer.result;
    if (opened.errorCode)
        throw core::PlatformException(stableErrorCodeText(*opened.errorCode),
                                      opened.message && !opened.message->isEmpty() ? *opened.message
                                                                                   : QStringLiteral("源文件访问权限已失效"),
                                      channel::ChannelMap{{QStringLiteral("retryable"), opened.retryable}});
    ReadableSource source;
    if (opened.platformHandleType == PlatformHandleTypeDto::androidSafPfd) {
        if (!opened.fileDescriptor)
            throw core::PlatformException(QStringLiteral("file_access_lost"), QStringLiteral("Android 未返回可读取的文件描述符"));
        source.native = true;
    } else {
        if (!opened.path || opened.path->trimmed().isEmpty())
            throw core::PlatformException(QStringLiteral("file_access_lost"), QStringLiteral("系统未返回可读取的文件句柄"));
        source.path = *opened.path;
    }
    return source;
}

// How long a UI thread waiting for room in the copy queue may go without hearing of the worker's
// progress: it reports it and asks the caller's cancellation check at least this often.
constexpr std::chrono::milliseconds kWakeAfter{4};

// A run of files read from paths, copied into the writer one after another on one worker
// thread and fed by the UI thread, which resolves each file's source just before the worker
// needs it. The worker never waits for the UI thread: it records what it wrote and wakes the UI
// thread only when that thread asked to be woken. The writer belongs to the worker from the
// first item until the run is done.
class CopyRun {
public:
    struct Item {
        qsizetype index = 0;
        QString name;
        // The path the host answered; the folder it lies in and its path below that folder, when
        // the answer has that form.
        QString path;
        std::optional<QString> folderPath;
        QString relativePath;
        // What the host saw when it checked the file, when it says.
        std::optional<Zip64FileStamp> checked;
        std::int64_t expected = 0;
        std::int64_t modifiedUnixMs = 0;
        // The folder (device, inode) the host found the file in, when it says.
        std::optional<std::pair<std::uint64_t, std::uint64_t>> checkedFolder;
    };
    // Bytes written so far into file `index`, or that file finished.
    struct Event {
        qsizetype index = 0;
        bool fileDone = false;
        quint64 written = 0;
    };

    explicit CopyRun(std::shared_ptr<Zip64StoreWriter> writer) : _writer(std::move(writer)) {}

    // --- UI thread ---

    // Hands over the items in their order and leaves `items` empty; one wake of the worker for
    // all of them.
    void push(std::vector<Item> &items)
    {
        {
            std::lock_guard lock(_mutex);
            for (Item &item : items)
                _items.push_back(std::move(item));
        }
        items.clear();
        _itemsChanged.notify_one();
    }
    // No more items: the worker ends once it has copied those queued.
    void close()
    {
        {
            std::lock_guard lock(_mutex);
            _closed = true;
        }
        _itemsChanged.notify_one();
    }
    // The worker stops before its next file or chunk with FolderZip64Cancelled.
    void cancel()
    {
        _cancelled.store(true, std::memory_order_relaxed);
        close();
    }
    std::size_t queued()
    {
        std::lock_guard lock(_mutex);
        return _items.size();
    }
    bool isDone()
    {
        std::lock_guard lock(_mutex);
        return _done;
    }
    std::exception_ptr failure()
    {
        std::lock_guard lock(_mutex);
        return _failure;
    }
    void takeEvents(std::vector<Event> &out)
    {
        out.clear();
        std::lock_guard lock(_mutex);
        out.swap(_events);
    }
    // A future that finishes at the worker's end, or at its next event once at most
    // `queuedAtMost` items wait for it or kWakeAfter has passed; none when there is already
    // something to take. A UI thread that waits for room in the queue is thus woken once per
    // several small files instead of once per file, and still at least once per kWakeAfter.
    std::optional<QFuture<void>> wakeWhenReady(std::size_t queuedAtMost = std::numeric_limits<std::size_t>::max())
    {
        std::lock_guard lock(_mutex);
        if (!_events.empty() || _done)
            return std::nullopt;
        if (!_waiter) {
            _waiter = std::make_shared<QPromise<void>>();
            _waiter->start();
        }
        _wakeAtQueued = queuedAtMost;
        _waitBegan = std::chrono::steady_clock::now();
        return _waiter->future();
    }

    // --- worker thread ---

    void work()
    {
        try {
            QByteArray buffer(lan_share::Zip64FileChunkStream::kChunkSize, Qt::Uninitialized);
            const auto beforeChunk = [this] {
                if (_cancelled.load(std::memory_order_relaxed))
                    throw FolderZip64Cancelled();
            };
            for (;;) {
                Item item;
                {
                    std::unique_lock lock(_mutex);
                    _itemsChanged.wait(lock, [this] { return !_items.empty() || _closed; });
                    if (_cancelled.load(std::memory_order_relaxed))
                        throw FolderZip64Cancelled();
                    if (_items.empty())
                        break;
                    item = std::move(_items.front());
                    _items.pop_front();
                }
                lan_share::Zip64FileChunkStream stream(openItem(item), item.path, buffer);
                // The bytes packed come from the file that was checked, and the file must keep its
                // size, modification and change times until its last byte is read.
                const Zip64FileStamp opened = stream.stamp();
                if (item.checked && !opened.isSameFile(*item.checked))
                    throw typeChanged();
                stream.expectUnchanged(item.checked ? *item.checked : opened);
                const qsizetype index = item.index;
                _writer->addFile(item.name, stream, beforeChunk, quint64(item.expected), item.modifiedUnixMs,
                                 [this, index](quint64 written) { record(Event{index, false, written}); });
                record(Event{index, true, 0});
            }
        } catch (...) {
            std::lock_guard lock(_mutex);
            _failure = std::current_exception();
        }
        std::shared_ptr<QPromise<void>> waiter;
        {
            std::lock_guard lock(_mutex);
            _done = true;
            waiter = std::move(_waiter);
        }
        if (waiter)
            waiter->finish();
    }

private:
    // A descriptor open for reading of the item's file, reached without following any link
    // below its folder.
    int openItem(const Item &item)
    {
        try {
            return openItemFile(item);
        } catch (const std::system_error &error) {
            if (isGone(error))
                throw folderChanged();
            throw;
        }
    }

    int openItemFile(const Item &item)
    {
        if (item.folderPath) {
            if (!_folderFiles || _folderFiles->folderPath() != *item.folderPath)
                _folderFiles = std::make_unique<lan_share::Zip64FolderFiles>(*item.folderPath);
            // The folder's path is opened here again: it must lead to the folder the host found
            // the file in, not to one put in its place since.
            if (item.checkedFolder && !_folderFiles->isFolder(item.checkedFolder->first, item.checkedFolder->second))
                throw folderReplaced();
            return _folderFiles->openRegularFile(item.relativePath);
        }
        contained::OpenedFile opened = contained::openForReading(QFile::encodeName(item.path).constData(), false);
        if (opened.error == ELOOP)
            throw typeChanged();
        if (opened.error != 0)
            throw std::system_error(opened.error, std::generic_category(), "open " + item.path.toStdString());
        if (opened.type != S_IFREG)
            throw typeChanged();
        return opened.fd.release();
    }

    void record(Event event)
    {
        std::shared_ptr<QPromise<void>> waiter;
        {
            std::lock_guard lock(_mutex);
            _events.push_back(event);
            if (_waiter && (_items.size() <= _wakeAtQueued || std::chrono::steady_clock::now() - _waitBegan >= kWakeAfter))
                waiter = std::move(_waiter);
        }
        if (waiter)
            waiter->finish();
    }

    std::shared_ptr<Zip64StoreWriter> _writer;
    // The worker's own descriptor of the folder the files are opened below.
    std::unique_ptr<lan_share::Zip64FolderFiles> _folderFiles;
    std::atomic<bool> _cancelled{false};
    std::mutex _mutex;
    std::condition_variable _itemsChanged;
    std::deque<Item> _items;
    std::vector<Event> _events;
    std::shared_ptr<QPromise<void>> _waiter;
    // When the waiter is to be woken: see wakeWhenReady.
    std::size_t _wakeAtQueued = std::numeric_limits<std::size_t>::max();
    std::chrono::steady_clock::time_point _waitBegan;
    std::exception_ptr _failure;
    bool _closed = false;
    bool _done = false;
};

// The copy worker of the run in progress. A build that ends with the worker still running
// stops it; one whose task is dropped leaves it to stop by itself at its next check.
struct RunGuard {
    std::shared_ptr<CopyRun> run;
    QFuture<void> worker;
    // Finishes once the worker has stopped at its next check; the UI thread goes on meanwhile.
    QCoro::Task<void> stopAndWait()
    {
        if (!run)
            co_return;
        run->cancel();
        co_await worker;
        run = nullptr;
    }
    ~RunGuard()
    {
        if (run)
            run->cancel();
    }
};

// Whether the worker copies the files it was given to the end or stops at its next check.
enum class RunEnd { copyAll, stop };

// Ends the run in progress, if there is one: `drain` reports what the worker does until it is
// done, then the run is over and its copy failure is raised, else FolderZip64Cancelled when
// `cancelSeen` (which `drain` sets). The arguments are the build's own state, by reference: the
// build awaits this at once, and its state outlives it.
template<typename Drain>
QCoro::Task<void> endRun(std::shared_ptr<CopyRun> &run, RunGuard &guard, Drain &drain, const bool &cancelSeen, RunEnd end)
{
    if (!run)
        co_return;
    if (end == RunEnd::stop)
        run->cancel();
    run->close();
    while (!run->isDone()) {
        if (std::optional<QFuture<void>> ready = run->wakeWhenReady())
            co_await *ready;
        drain();
    }
    drain();
    const std::exception_ptr copyFailure = run->failure();
    run.reset();
    guard.run = nullptr;
    if (copyFailure)
        std::rethrow_exception(copyFailure);
    if (cancelSeen)
        throw FolderZip64Cancelled();
}

// How many resolved files may wait for the worker: enough that the worker never runs dry
// while the UI thread resolves the next ones, few enough that each source is opened just
// before it is copied.
constexpr std::size_t kResolvedAhead = 64;

// How many files one openFolderFiles call asks for: a few at first, so that copying starts at
// once, then more, each batch a small part of a frame on the UI thread.
constexpr qsizetype kFirstOpenBatch = 16;
constexpr qsizetype kMaxOpenBatch = 64;
// At most this many resolved files wait on the UI thread before they go to the worker.
constexpr std::size_t kHandOverEvery = 16;

// Time the UI thread may spend on the build before it lets other events through.
class FrameBudget {
public:
    FrameBudget() { _clock.start(); }
    bool isSpent() const { return _clock.elapsed() >= 4; }
    void restart() { _clock.restart(); }

private:
    QElapsedTimer _clock;
};

} // namespace

bool isFolderZip64Cancelled(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const FolderZip64Cancelled &) {
        return true;
    } catch (...) {
        return false;
    }
}

FolderZip64Builder::FolderZip64Builder(std::shared_ptr<NativeTransferPlatform> platform,
                                       std::shared_ptr<lan_share::LanShareNativeSourceReader> sourceReader,
                                       Messages messages, TemporaryDirectory temporaryDirectory)
    : _platform(std::move(platform)), _sourceReader(std::move(sourceReader)), _messages(std::move(messages)),
      _temporaryDirectory(std::move(temporaryDirectory))
{
    if (!_messages)
        _messages = [] () -> const l10n::AppLocalizations & { return l10n::appL10n(); };
    if (!_temporaryDirectory)
        _temporaryDirectory = [] { return QStandardPaths::writableLocation(QStandardPaths::CacheLocation); };
}

QString FolderZip64Builder::rootName(const QString &displayName) const
{
    const QString name = replaceUnsafeCharacters(displayName);
    if (name.isEmpty() || name == QStringLiteral(".") || name == QStringLiteral(".."))
        return _messages().peerTransferSharedFolderName();
    return name;
}

QString FolderZip64Builder::downloadName(const QString &displayName) const
{
    const QString name = replaceUnsafeCharacters(displayName);
    return (name.isEmpty() ? _messages().peerTransferSharedFolderName() : name) + QStringLiteral(".zip");
}

bool FolderZip64Builder::isSafeRelativePath(const QString &path)
{
    // One pass over the characters, each component checked at the "/" that ends it.
    const QChar *chars = path.constData();
    const qsizetype size = path.size();
    if (size == 0)
        return false;
    qsizetype start = 0;
    for (qsizetype i = 0; i <= size; ++i) {
        const char16_t c = i < size ? chars[i].unicode() : u'/';
        if (c == u'\\' || c < 32)
            return false;
        if (c != u'/')
            continue;
        const qsizetype length = i - start;
        if (length == 0 || (chars[start] == u'.' && (length == 1 || (length == 2 && chars[start + 1] == u'.'))))
            return false;
        start = i + 1;
    }
    return true;
}

QCoro::Task<void> FolderZip64Builder::dispose(FolderZip64Artifact artifact) const
{
    co_await removeOffThread(std::move(artifact.path));
}

namespace {

// The folder the archives are made in, made on a worker: it waits for the disk, which a transfer
// or a previous build may keep busy for longer than a frame. A folder that cannot be made is a
// file-system error, with the system's reason.
QCoro::Task<void> makeArchiveFolder(QString archiveDir)
{
    QFuture<std::error_code> making = QtConcurrent::run([archiveDir] {
        std::error_code notMade;
        std::filesystem::create_directories(QFile::encodeName(archiveDir).toStdString(), notMade);
        // The archives hold the user's files: only this user may list or read them.
        if (!notMade)
            ::chmod(QFile::encodeName(archiveDir).constData(), 0700);
        return notMade;
    });
    if (const std::error_code notMade = co_await making)
        throw std::filesystem::filesystem_error("无法创建临时目录", QFile::encodeName(archiveDir).toStdString(), notMade);
}

} // namespace

// One build under way, handed from one of build's steps to the next, with what reports its
// progress and what hands path-backed files to the copy worker.
struct FolderZip64Builder::Build {
    // The folder's lists in archive order; freeing a large folder's takes longer than a frame, so
    // a worker frees them once the build is over.
    struct SortedLists {
        QStringList directories;
        QList<TransferFolderFile> files;
        // The writer's failure to create the archive file, when it failed.
        std::exception_ptr notOpened;
    };

    TransferFile folder;
    CancelCheck isCancelled;
    Progress onProgress;
    Messages messages;
    QElapsedTimer stopwatch;
    std::int64_t folderSize = 0;
    QString archivePath;
    std::shared_ptr<Zip64StoreWriter> writer;
    RunGuard runGuard;
    std::shared_ptr<SortedLists> sorted = std::make_shared<SortedLists>();
    QString root;
    FrameBudget budget;
    // The bytes of the files in the archive so far, and when the files' progress was last logged.
    std::int64_t processed = 0;
    qint64 lastLogMs = -1;
    // The run of path-backed files in progress on the worker, if any.
    std::shared_ptr<CopyRun> run;
    std::vector<CopyRun::Event> events;
    // The caller's check answered true while the worker was copying.
    bool cancelSeen = false;
    // Path-backed files resolved but not yet handed to the worker: they go over together,
    // before the UI thread waits or yields and before a failure is raised.
    std::vector<CopyRun::Item> resolved;
    // The host's answers for the next files, asked several at a time; the first batches are
    // small so that copying starts at once.
    std::deque<OpenedFolderFile> answers;
    qsizetype batchSize = kFirstOpenBatch;
    std::optional<QString> lastFolderPath;

    const QList<TransferFolderFile> &files() const { return sorted->files; }

    void checkCancelled() const
    {
        if (isCancelled && isCancelled())
            throw FolderZip64Cancelled();
    }
    void report(double fraction, const QString &text) const
    {
        if (onProgress)
            onProgress(fraction, text);
    }

    // Everything reported once file `index` is in the archive. The texts are those of the
    // caller's messages when the reports began: the language cannot change while they run.
    void fileDone(const l10n::AppLocalizations &texts, qsizetype index)
    {
        const qsizetype n = files().size();
        processed += files()[index].sizeBytes;
        const double p = folderSize >= 1 ? clamp01(double(processed) / double(folderSize)) : clamp01(double(index + 1) / double(n));
        report(0.98 * p, texts.peerTransferZip64PackagedFiles(index + 1, n));
        const qint64 now = stopwatch.elapsed();
        if (index == 0 || (index + 1) % 500 == 0 || index + 1 == n || (lastLogMs >= 0 && now - lastLogMs > 1999)) {
            lastLogMs = now;
            qCInfo(lcTransferServices).noquote().nospace()
                << kTag << "文件进度：" << (index + 1) << "/" << n << " processedBytes=" << processed << " elapsedMs=" << now;
        }
    }
    // The progress of bytes written into file `index`; `processed` holds the files before it.
    void bytesWritten(const l10n::AppLocalizations &texts, qsizetype index, quint64 written) const
    {
        const qsizetype n = files().size();
        report(0.98 * archiveProgress(processed + std::int64_t(written), index, n, folderSize),
               texts.peerTransferZip64PackagingFile(index + 1, n));
    }
    // Reports what the worker did since the last call and asks the caller's check, whose
    // answer the worker reads before its next file or chunk. Of the bytes written into one
    // file only the last count taken is reported, and none once the file is done: a tiny
    // file's single chunk would otherwise cost a report of its own just before "Packaged".
    void drain()
    {
        run->takeEvents(events);
        const l10n::AppLocalizations *texts = events.empty() ? nullptr : &messages();
        for (std::size_t k = 0; k < events.size(); ++k) {
            const CopyRun::Event &event = events[k];
            if (event.fileDone)
                fileDone(*texts, event.index);
            else if (k + 1 == events.size() || events[k + 1].index != event.index)
                bytesWritten(*texts, event.index, event.written);
        }
        if (isCancelled && isCancelled()) {
            cancelSeen = true;
            run->cancel();
        }
    }
    void handOver()
    {
        if (resolved.empty())
            return;
        if (!run) {
            run = std::make_shared<CopyRun>(writer);
            runGuard.run = run;
            runGuard.worker = QtConcurrent::run([run = run] { run->work(); });
        }
        run->push(resolved);
    }
    // Ends the run in progress, as endRun ends it.
    QCoro::Task<void> endCopyRun(RunEnd end)
    {
        auto draining = [this] { drain(); };
        QCoro::Task<void> ending = endRun(run, runGuard, draining, cancelSeen, end);
        co_await std::move(ending);
    }
};

QCoro::Task<FolderZip64Artifact> FolderZip64Builder::build(TransferFile folder, CancelCheck isCancelled,
                                                           Progress onProgress)
{
    if (folder.kind != TransferSourceKind::folder)
        throw core::ArgumentError(QStringLiteral("Invalid argument (source): 必须是文件夹: %1").arg(folder.displayName));

    Build build;
    build.stopwatch.start();
    build.folderSize = folder.sizeBytes;
    qCInfo(lcTransferServices).noquote().nospace()
        << kTag << "开始构建：name=" << folder.displayName << " files=" << std::int64_t(folder.files.size())
        << " directories=" << std::int64_t(folder.directories.size()) << " sizeBytes=" << build.folderSize;
    build.folder = std::move(folder);
    build.isCancelled = std::move(isCancelled);
    build.onProgress = std::move(onProgress);
    build.messages = _messages;
    build.checkCancelled();
    const QString archiveDir = QDir(_temporaryDirectory()).filePath(QStringLiteral("folder_zip64"));
    co_await makeArchiveFolder(archiveDir);
    build.archivePath =
        archiveDir + QLatin1Char('/') + QUuid::createUuid().toString(QUuid::WithoutBraces) + QStringLiteral(".zip");
    // The writer opens the file 0600; it belongs to this build until it answers.
    build.writer = std::make_shared<Zip64StoreWriter>(build.archivePath);

    std::exception_ptr failure;
    FolderZip64Artifact artifact;
    try {
        artifact = co_await _writeArchive(build);
    } catch (const Zip64SourceChangedException &) {
        failure = std::make_exception_ptr(sizeChanged());
    } catch (const Zip64FileModifiedException &) {
        failure = std::make_exception_ptr(sizeChanged());
    } catch (...) {
        failure = std::current_exception();
    }
    (void)QtConcurrent::run([dropped = std::move(build.sorted)] {});
    if (failure) {
        // The writer is the worker's until it has stopped.
        co_await build.runGuard.stopAndWait();
        qCWarning(lcTransferServices).noquote().nospace()
            << kTag << "构建中止：" << core::describeException(failure) << " elapsedMs=" << build.stopwatch.elapsed();
        if (!build.writer->isFinished())
            build.writer->abort();
        // Awaited, so the partial archive is gone when this throws.
        co_await removeOffThread(build.archivePath);
        std::rethrow_exception(failure);
    }
    co_return artifact;
}

QCoro::Task<FolderZip64Artifact> FolderZip64Builder::_writeArchive(Build &build)
{
    build.report(0.0, _messages().peerTransferZip64Creating());
    co_await _openArchiveAndSort(build);
    build.root = rootName(build.folder.displayName);
    co_await _writeDirectories(build);
    co_await _copyFiles(build);
    build.checkCancelled();
    build.report(0.99, _messages().peerTransferZip64WritingIndex());
    // The index of a large folder is written on a worker, which owns the writer meanwhile,
    // and which then asks the file system for the archive's size.
    struct Finished {
        std::exception_ptr failure;
        std::int64_t size = 0;
    };
    QFuture<Finished> finishing = QtConcurrent::run([writer = build.writer, archivePath = build.archivePath]() -> Finished {
        try {
            writer->finish();
            return Finished{nullptr, QFileInfo(archivePath).size()};
        } catch (...) {
            return Finished{std::current_exception(), 0};
        }
    });
    const Finished finished = co_await finishing;
    if (finished.failure)
        std::rethrow_exception(finished.failure);
    build.checkCancelled();
    const std::int64_t size = finished.size;
    build.report(1.0, _messages().peerTransferZip64Ready());
    qCInfo(lcTransferServices).noquote().nospace()
        << kTag << "构建完成：sizeBytes=" << size << " elapsedMs=" << build.stopwatch.elapsed();
    co_return FolderZip64Artifact{build.archivePath, downloadName(build.folder.displayName), size};
}

QCoro::Task<void> FolderZip64Builder::_openArchiveAndSort(Build &build)
{
    // The worker creates the archive file, then sorts the lists: sorting a large folder's
    // would hold the UI thread for longer than a frame. The writer is the UI thread's again
    // once the worker is done.
    QFuture<void> opening = QtConcurrent::run([sorted = build.sorted, writer = build.writer,
                                               directories = build.folder.directories, files = build.folder.files]() mutable {
        try {
            writer->open();
        } catch (...) {
            sorted->notOpened = std::current_exception();
            return;
        }
        std::sort(directories.begin(), directories.end());
        std::sort(files.begin(), files.end(),
                  [](const TransferFolderFile &a, const TransferFolderFile &b) { return a.relativePath < b.relativePath; });
        sorted->directories = std::move(directories);
        sorted->files = std::move(files);
    });
    co_await opening;
    if (build.sorted->notOpened)
        std::rethrow_exception(build.sorted->notOpened);
}

QCoro::Task<void> FolderZip64Builder::_writeDirectories(Build &build)
{
    // The UI thread's time on the build is counted from here.
    build.budget.restart();
    QSet<QString> written;
    build.writer->addDirectory(build.root);
    written.insert(build.root + QLatin1Char('/'));
    const QStringList &directories = build.sorted->directories;
    for (qsizetype i = 0; i < directories.size(); ++i) {
        build.checkCancelled();
        const QString &relative = directories[i];
        if (!isSafeRelativePath(relative))
            throw core::FormatException(QStringLiteral("文件夹包含不安全的相对路径"));
        const QString name = build.root + QLatin1Char('/') + relative + QLatin1Char('/');
        if (!written.contains(name)) {
            written.insert(name);
            build.writer->addDirectory(name);
        }
        if ((i + 1) % 500 == 0 || i + 1 == directories.size()) {
            build.report(0.0, _messages().peerTransferZip64WritingFolders(i + 1, directories.size()));
            qCInfo(lcTransferServices).noquote().nospace()
                << kTag << "目录结构进度：" << (i + 1) << "/" << directories.size() << " elapsedMs=" << build.stopwatch.elapsed();
        }
        if (build.budget.isSpent()) {
            co_await QCoro::sleepFor(std::chrono::milliseconds(0));
            build.budget.restart();
        }
    }
}

QCoro::Task<void> FolderZip64Builder::_copyFiles(Build &build)
{
    const QList<TransferFolderFile> &files = build.files();
    const qsizetype n = files.size();
    std::exception_ptr resolveFailure;
    try {
        for (qsizetype i = 0; i < n; ++i) {
            build.checkCancelled();
            const TransferFolderFile &file = files[i];
            if (!isSafeRelativePath(file.relativePath))
                throw core::FormatException(QStringLiteral("文件夹包含不安全的相对路径"));
            const QString name = build.root + QLatin1Char('/') + file.relativePath;
            // Sorted, two files of one name are neighbours; a file's name never ends in "/",
            // so it cannot be that of a directory entry.
            if (i > 0 && files[i - 1].relativePath == file.relativePath)
                throw core::FormatException(QStringLiteral("压缩包中存在重复文件路径"));
            const OpenedFolderFile answer = co_await _nextAnswer(build, i);
            const ReadableSource source = readableSource(answer);
            if (!source.native)
                co_await _queuePathFile(build, i, name, answer, source.path);
            else
                co_await _copyProviderFile(build, i, name);
        }
    } catch (...) {
        resolveFailure = std::current_exception();
    }

    // The files already resolved are copied to the end, so that a failure of an earlier
    // file is the one raised; a cancellation stops the worker at its next check.
    const bool cancelled = resolveFailure && isFolderZip64Cancelled(resolveFailure);
    if (cancelled)
        build.resolved.clear();
    build.handOver();
    co_await build.endCopyRun(cancelled ? RunEnd::stop : RunEnd::copyAll);
    if (resolveFailure)
        std::rethrow_exception(resolveFailure);
}

QCoro::Task<OpenedFolderFile> FolderZip64Builder::_nextAnswer(Build &build, qsizetype index)
{
    if (build.answers.empty()) {
        const QList<TransferFolderFile> &files = build.files();
        const qsizetype count = std::min<qsizetype>(build.batchSize, files.size() - index);
        build.batchSize = std::min<qsizetype>(build.batchSize * 4, kMaxOpenBatch);
        QStringList paths;
        paths.reserve(count);
        for (qsizetype k = index; k < index + count; ++k)
            paths.append(files[k].relativePath);
        QCoro::Task<QList<OpenedFolderFile>> opening = _platform->openFolderFiles(build.folder.sourceToken, std::move(paths));
        QList<OpenedFolderFile> batch = co_await std::move(opening);
        if (batch.isEmpty())
            throw core::FormatException(QStringLiteral("系统未返回文件夹文件的打开结果"));
        for (OpenedFolderFile &answer : batch)
            build.answers.push_back(std::move(answer));
    }
    OpenedFolderFile answer = std::move(build.answers.front());
    build.answers.pop_front();
    co_return answer;
}

QCoro::Task<void> FolderZip64Builder::_queuePathFile(Build &build, qsizetype index, QString name, OpenedFolderFile answer,
                                                    QString path)
{
    const TransferFolderFile &file = build.files()[index];
    const qsizetype n = build.files().size();
    CopyRun::Item item{index, name, path, std::nullopt, file.relativePath, std::nullopt, file.sizeBytes, file.modifiedUnixMs};
    // The host answers the folder's path followed by the file's relative path; the files of one
    // folder share one copy of its path.
    const qsizetype cut = path.size() - file.relativePath.size() - 1;
    if (cut > 0 && path.at(cut) == QLatin1Char('/') && path.endsWith(file.relativePath)) {
        if (!build.lastFolderPath || QStringView(path).left(cut) != *build.lastFolderPath)
            build.lastFolderPath = path.left(cut);
        item.folderPath = build.lastFolderPath;
    }
    if (answer.checked)
        item.checked = Zip64FileStamp{answer.checked->device, answer.checked->inode, answer.checked->sizeBytes,
                                      answer.checked->modifiedNanoseconds, answer.checked->changedNanoseconds};
    if (answer.checked && answer.checked->folder)
        item.checkedFolder = answer.checked->folder;
    build.resolved.push_back(std::move(item));
    if (!build.answers.empty() && index + 1 < n && build.resolved.size() < kHandOverEvery && !build.budget.isSpent())
        co_return;
    build.handOver();
    build.drain();
    while (!build.cancelSeen && build.run->queued() >= kResolvedAhead && !build.run->isDone()) {
        if (std::optional<QFuture<void>> ready = build.run->wakeWhenReady(kResolvedAhead / 2))
            co_await *ready;
        build.drain();
        build.budget.restart();
    }
    if (build.cancelSeen)
        throw FolderZip64Cancelled();
    if (build.budget.isSpent()) {
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        build.budget.restart();
    }
}

QCoro::Task<void> FolderZip64Builder::_copyProviderFile(Build &build, qsizetype index, QString name)
{
    // Content-provider chunks arrive over a channel: copied here, chunk by chunk, once the files
    // before this one are in the archive.
    const TransferFolderFile &file = build.files()[index];
    build.handOver();
    co_await build.endCopyRun(RunEnd::copyAll);
    const std::int64_t expected = file.sizeBytes;
    build.writer->beginFile(name, quint64(expected), file.modifiedUnixMs);
    std::int64_t offset = 0;
    for (;;) {
        build.checkCancelled();
        const std::int64_t left = expected - offset;
        const std::int64_t wanted = left == std::numeric_limits<std::int64_t>::max()
                                        ? 1
                                        : std::min<std::int64_t>(left + 1, lan_share::LanShareNativeSourceReader::kMaxChunkBytes);
        const QByteArray chunk = co_await _sourceReader->read(build.folder.sourceToken, file.relativePath, offset, wanted);
        if (chunk.isEmpty())
            break;
        if (chunk.size() > wanted || offset + chunk.size() > expected)
            throw sizeChanged();
        offset += chunk.size();
        build.bytesWritten(_messages(), index, build.writer->writeFileChunk(chunk));
        if (chunk.size() < wanted)
            break;
    }
    if (offset != expected)
        throw sizeChanged();
    build.writer->endFile();
    build.fileDone(_messages(), index);
}

} // namespace wendro::peer_transfer
