/*
 * Turns what the user picks in the shared panel slot into a registered source, and answers the
 * caller's result with the token and metadata that describe it. A single file is checked, opened
 * and answered inside the panel's callback. A folder takes a longer way: the callback queues a job
 * on a one-thread pool, the job scans and builds the whole answer, and a queued call brings it
 * back to this object's thread, where the source is registered and the result answered. The closed
 * flag is read and written only on that thread; the worker learns of closing through a stop token.
 */
#include "host/platform/source_pickers.h"

#include "host/platform/file_panel_slot.h"
#include "host/platform/host_logging.h"
#include "host/platform/name_rules.h"
#include "host/platform/platform_file_system.h"
#include "host/platform/platform_result.h"
#include "host/platform/source_handles.h"

#include "contained_open/contained_open.h"

#include <QFile>
#include <QMetaObject>

#include <cerrno>
#include <chrono>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace wendro::host {

using channel::ChannelList;
using channel::ChannelMap;
using channel::MethodResult;
using FS = PlatformFileSystem;

namespace {

// A picked item that is not a regular file, named with what it is.
StablePlatformError notRegularFile(const QString &name, unsigned type)
{
    // `type` must hold only the S_IFMT bits of a mode, since it is compared for equality.
    // Character and block devices share one reason, and a type outside the listed ones, such as
    // S_IFDIR, becomes "unknown_kind".
    const QString kind = type == S_IFIFO                     ? QStringLiteral("fifo")
                         : type == S_IFSOCK                  ? QStringLiteral("socket")
                         : type == S_IFCHR || type == S_IFBLK ? QStringLiteral("device")
                                                             : QStringLiteral("unknown_kind");
    // naming returns a copy that carries item and reason; their presence makes the catch block of
    // pickSingleFile send a details map with the error.
    return StablePlatformError(QStringLiteral("file_unreadable"), QStringLiteral("The selected item is not a regular file."))
        .naming(name, kind);
}

// Milliseconds on the steady clock, so a change of the system time cannot distort a duration. Only
// the difference of two readings means anything.
std::int64_t nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

SourcePickers::SourcePickers(SourceHandles &sources, FilePanelSlot &panels, const PlatformToken::RandomSource &random,
                             QObject *parent)
    : QObject(parent), _sources(sources), _panels(panels), _random(random)
{
    // One serial worker for folder scans, in the order submitted.
    _folderScanQueue.setMaxThreadCount(1);
    _folderScanQueue.setObjectName(QStringLiteral("wend.transfer.linux.folder-scan"));
}

SourcePickers::~SourcePickers()
{
    // The stop request has to come before the wait below, or a scan of a large folder would hold
    // the destructor until it had run to its end.
    close();
    // close asked a running scan to stop: this waits only until its next entry, and its
    // answer is dropped with this object.
    _folderScanQueue.waitForDone();
}

void SourcePickers::close()
{
    // A plain flag is enough because the worker does not read it; the stop source is the part made
    // for use across threads. A second call changes nothing, so the destructor may close again
    // after an explicit close.
    _isClosed = true;
    _folderScanStop.request_stop();
}

void SourcePickers::pickSingleFile(MethodResult result)
{
    // The platform owns this object with the slot, so it is alive whenever the slot answers.
    const FilePanelSlot::Gone gone{QStringLiteral("file_unreadable"), QStringLiteral("The transfer platform is unavailable.")};
    _panels.present(FilePanelKind::SingleFile, result, gone, [this](std::optional<QString> picked, MethodResult &result) {
        // A cancel answers null, so that the caller's pick ends with nothing.
        if (!picked) {
            result.success(channel::ChannelValue());
            return;
        }
        if (picked->isEmpty()) {
            result.error(QStringLiteral("invalid_file_metadata"), QStringLiteral("The selected file URL is unavailable."));
            return;
        }
        // The source is the file the pick leads to: a link picked is followed here, once, and
        // the file is read by its own path from then on.
        const QString path = FS::resolvedOrCleanPath(*picked);
        // Made before the try block so that both catch blocks can reach it and end the access when
        // the pick is refused.
        ScopedURLHandlePtr handle = ScopedURLHandle::make(path, std::nullopt, true, false);
        try {
            // The name shown is that of the picked item, not of the file a link leads to: picking
            // a link notes.txt to /data/a1.txt answers "notes.txt", while the source reads
            // /data/a1.txt.
            const QString name = FS::lastComponent(*picked);
            // A fifo, a socket or a device is refused now, naming what it is, instead of holding
            // the send or arriving empty. Its kind is looked at before anything is opened, since
            // opening a device can act on it; the open that follows, as the file will be read
            // and without waiting on it, checks what is there then.
            const struct stat kind = FS::status(path);
            // Masking with S_IFMT strips the permission bits: octal mode 010644 becomes 010000,
            // which is S_IFIFO and is reported as "fifo".
            if (!S_ISREG(kind.st_mode))
                throw notRegularFile(name, kind.st_mode & S_IFMT);
            const contained::OpenedFile opened = contained::openForReading(QFile::encodeName(path).constData(), false);
            if (opened.error == EACCES || opened.error == EPERM)
                throw StablePlatformError(QStringLiteral("source_unreadable"), QStringLiteral("The selected file cannot be read."))
                    .naming(name, QStringLiteral("unreadable"));
            // On Linux, opening a socket by its path fails with ENXIO, so this error alone tells
            // the kind, although there is no open file whose type could be read. It must be tested
            // before the general error branch below.
            if (opened.error == ENXIO)
                throw notRegularFile(name, S_IFSOCK);
            // This is not a StablePlatformError, so it ends in the second catch block and reaches
            // the caller as "file_unreadable".
            if (opened.error != 0)
                throw PlatformSystemError::fromErrno(opened.error, path);
            // The type here is that of the opened file. It can differ from the earlier status if
            // the path was replaced in between, for example by a fifo.
            if (opened.type != S_IFREG)
                throw notRegularFile(name, opened.type);
            // The size is read through the descriptor, so it belongs to the very file that was
            // opened and not to whatever the path names by now.
            struct stat info {};
            if (::fstat(opened.fd.get(), &info) != 0)
                throw PlatformSystemError::fromErrno(errno, path);
            if (name.isEmpty() || info.st_size < 0)
                throw StablePlatformError(QStringLiteral("invalid_file_metadata"),
                                          QStringLiteral("The selected file metadata is invalid."));
            // The token is made and registered after the last check, so a file refused above
            // leaves no entry in the sources. The entry exists before success is called, so the
            // caller can use the token at once.
            const QString token = PlatformToken::newToken(_random);
            _sources.add(token, handle);
            result.success(ChannelMap{
                {QStringLiteral("displayName"), name},
                {QStringLiteral("sourceToken"), token},
                {QStringLiteral("sizeBytes"), static_cast<long long>(info.st_size)},
            });
        } catch (const StablePlatformError &error) {
            // The error's item decides the form of the answer: with one, item and reason go along
            // as details; without one, only code and message are sent.
            handle->stopAccessing();
            if (!error.item().isEmpty())
                result.error(error.code(), error.message(),
                             ChannelMap{{QStringLiteral("item"), error.item()}, {QStringLiteral("reason"), error.reason()}});
            else
                result.error(error.code(), error.message());
        } catch (const std::exception &error) {
            // Takes the remaining failures, such as those built from errno. The code is fixed to
            // "file_unreadable" and only the message comes from the converted error.
            handle->stopAccessing();
            result.error(QStringLiteral("file_unreadable"), PlatformResult::asHostError(error).message());
        }
    });
}

void SourcePickers::pickFolder(std::int64_t maxBytes, MethodResult result)
{
    qCInfo(lcFolderPicker).noquote() << QStringLiteral("[FolderPicker:Linux] 请求打开文件夹选择器：maxBytes=%1").arg(maxBytes);
    const FilePanelSlot::Gone gone{QStringLiteral("folder_unreadable"), QStringLiteral("文件夹传输服务不可用。")};
    _panels.present(FilePanelKind::Folder, result, gone, [this, maxBytes](std::optional<QString> picked, MethodResult &result) {
        // The worker uses this pointer only as the target of its queued calls. It stays valid
        // there because the destructor waits for the pool before the object goes away.
        SourcePickers *self = this;
        if (!picked) {
            qCInfo(lcFolderPicker).noquote() << QStringLiteral("[FolderPicker:Linux] 文件夹选择已取消");
            result.success(channel::ChannelValue());
            return;
        }
        if (picked->isEmpty()) {
            result.error(QStringLiteral("invalid_folder_metadata"), QStringLiteral("所选文件夹地址不可用。"));
            return;
        }
        // Unlike a single file, the folder keeps the path exactly as picked; no link is resolved
        // here.
        const QString folder = *picked;
        qCInfo(lcFolderPicker).noquote()
            << QStringLiteral("[FolderPicker:Linux] 已选择文件夹：name=%1").arg(FS::lastComponent(folder));
        ScopedURLHandlePtr handle = ScopedURLHandle::make(folder, std::nullopt, true, false);
        // Taken before the job is queued, so the elapsed times in the log include any wait behind
        // an earlier scan on the single worker thread.
        const std::int64_t submitted = nowMs();
        qCInfo(lcFolderPicker).noquote() << QStringLiteral("[FolderPicker:Linux] 已提交后台目录扫描");
        // The random source is copied and the stop token taken on this thread, so the job owns
        // what it needs and does not touch the members.
        const PlatformToken::RandomSource random = _random;
        const std::stop_token stop = _folderScanStop.get_token();
        // The worker reads and writes nothing of the platform; it hands its result back to the
        // main thread, where the platform decides whether it still answers. Once the platform
        // closes, the scan stops at its next entry and answers nothing.
        _folderScanQueue.start([self, folder, maxBytes, submitted, handle, result, random, stop]() mutable {
            // The job ends in one of three ways: a queued success, a silent stop after closing, or
            // a queued failure. The catch blocks also matter to the pool, since an exception
            // leaving a pool thread would end the process.
            try {
                FolderScanResult scan = FolderScan::scanFolder(folder, maxBytes, stop);
                const QString token = PlatformToken::newToken(random);
                const QString displayName = NameRules::safeFileName(FS::lastComponent(folder));
                // The same files are gathered twice: as a set of relative paths, which the source
                // keeps, and below as a list of maps, which is sent to the caller.
                QSet<QString> files;
                files.reserve(scan.files.size());
                for (const FolderSourceFile &file : std::as_const(scan.files))
                    files.insert(file.relativePath);
                // Separates scanning from building the answer in the log. With submission at 1000,
                // this reading at 1800 and `built` at 1950, the log shows elapsedMs 800, then
                // metadataMs 150 and totalMs 950.
                const std::int64_t metadataStart = nowMs();
                qCInfo(lcFolderPicker).noquote()
                    << QStringLiteral("[FolderPicker:Linux] 目录扫描完成，开始构建回传元数据：files=%1 directories=%2 sizeBytes=%3 elapsedMs=%4")
                           .arg(scan.files.size())
                           .arg(scan.directories.size())
                           .arg(scan.totalBytes)
                           .arg(metadataStart - submitted);
                ChannelList fileMaps;
                fileMaps.reserve(scan.files.size());
                for (const FolderSourceFile &file : std::as_const(scan.files)) {
                    // The scan is over, but a large folder still takes time here, so closing must
                    // be noticed in this loop too. The exception carries the entries found: 1200
                    // files and 30 directories give 1230.
                    if (stop.stop_requested())
                        throw FolderScanCancelled(scan.files.size() + scan.directories.size());
                    fileMaps.append(FolderScan::fileMap(file));
                    // Logs progress at each full thousand: 2500 files give lines at 1000 and 2000.
                    if (fileMaps.size() % 1000 == 0)
                        qCInfo(lcFolderPicker).noquote()
                            << QStringLiteral("[FolderPicker:Linux] 回传元数据构建中：files=%1/%2 elapsedMs=%3")
                                   .arg(fileMaps.size())
                                   .arg(scan.files.size())
                                   .arg(nowMs() - metadataStart);
                }
                ChannelList directories;
                directories.reserve(scan.directories.size());
                for (const QString &directory : std::as_const(scan.directories))
                    directories.append(directory);
                // The whole answer is built on the worker, which spares the main thread this work.
                // Both lists are given up to the map, so the log line below takes its count from
                // the scan.
                ChannelMap map{
                    {QStringLiteral("displayName"), displayName},
                    {QStringLiteral("sourceToken"), token},
                    {QStringLiteral("sizeBytes"), static_cast<long long>(scan.totalBytes)},
                    {QStringLiteral("directories"), std::move(directories)},
                    {QStringLiteral("files"), std::move(fileMaps)},
                };
                const std::int64_t built = nowMs();
                qCInfo(lcFolderPicker).noquote()
                    << QStringLiteral("[FolderPicker:Linux] 回传元数据构建完成：files=%1 metadataMs=%2 totalMs=%3")
                           .arg(scan.files.size())
                           .arg(built - metadataStart)
                           .arg(built - submitted);
                // Being queued, the call runs on the thread of `self`. If `self` is destroyed
                // before its turn comes, Qt discards the call together with what it captured.
                QMetaObject::invokeMethod(
                    self,
                    [self, token, handle, files = std::move(files), map = std::move(map), root = scan.root, submitted,
                     result]() mutable {
                        self->finishFolderPick(token, handle, std::move(files), root, std::move(map), submitted, result);
                    },
                    Qt::QueuedConnection);
            } catch (const FolderScanCancelled &cancelled) {
                qCInfo(lcFolderPicker).noquote()
                    << QStringLiteral("[FolderPicker:Linux] 平台已关闭，目录扫描已停止：entries=%1 elapsedMs=%2")
                           .arg(cancelled.entries)
                           .arg(nowMs() - submitted);
                // Only close requests this stop, so the result stays unanswered and just the
                // access to the folder is ended.
                handle->stopAccessing();
            } catch (const std::exception &error) {
                // A copy is needed because the caught error is gone by the time the queued call
                // runs. Left empty, it tells failFolderPick that the failure was not a host error;
                // the original text then appears only in the log.
                std::optional<StablePlatformError> hostError;
                if (const auto *host = dynamic_cast<const StablePlatformError *>(&error)) {
                    hostError = *host;
                    qCWarning(lcFolderPicker).noquote()
                        << QStringLiteral("[FolderPicker:Linux] 文件夹扫描失败：code=%1 message=%2 elapsedMs=%3")
                               .arg(host->code(), host->message())
                               .arg(nowMs() - submitted);
                } else {
                    qCWarning(lcFolderPicker).noquote()
                        << QStringLiteral("[FolderPicker:Linux] 文件夹扫描失败：%1 elapsedMs=%2")
                               .arg(QString::fromUtf8(error.what()))
                               .arg(nowMs() - submitted);
                }
                // A failed scan registers no source, so the access ends here and failFolderPick
                // has no handle to care for.
                handle->stopAccessing();
                QMetaObject::invokeMethod(
                    self, [self, hostError, result]() mutable { self->failFolderPick(hostError, result); },
                    Qt::QueuedConnection);
            }
        });
    });
}

void SourcePickers::finishFolderPick(QString token, ScopedURLHandlePtr handle, QSet<QString> files, FolderIdentity root,
                                     ChannelMap map, std::int64_t submittedMs, MethodResult result)
{
    // close may have run after the worker queued this call. Checking on the object's own thread
    // settles that order; without it a source would be registered after closing.
    if (_isClosed) {
        qCInfo(lcFolderPicker).noquote() << QStringLiteral("[FolderPicker:Linux] 平台已关闭，放弃回传文件夹元数据");
        handle->stopAccessing();
        return;
    }
    // Counted now because the set is moved into the source before the log line that needs the
    // number.
    const qsizetype fileCount = files.size();
    // The path must be read from the handle before the next statement moves it away. Passing the
    // root identity found by the scan means it is not taken afresh at the first open of a member.
    auto members = std::make_shared<FolderMembers>(handle->url(), root);
    // Registration precedes the answer, so the token already works when the caller receives it.
    _sources.addFolder(token, std::move(handle), std::move(files), std::move(members));
    qCInfo(lcFolderPicker).noquote() << QStringLiteral("[FolderPicker:Linux] 开始通过 MethodChannel 回传：files=%1").arg(fileCount);
    const std::int64_t callbackStart = nowMs();
    result.success(std::move(map));
    const std::int64_t end = nowMs();
    qCInfo(lcFolderPicker).noquote() << QStringLiteral("[FolderPicker:Linux] MethodChannel 回传调用完成：callbackMs=%1 totalMs=%2")
                                            .arg(end - callbackStart)
                                            .arg(end - submittedMs);
}

void SourcePickers::failFolderPick(std::optional<StablePlatformError> error, MethodResult result)
{
    // After closing, a failure is dropped as silently as a success.
    if (_isClosed)
        return;
    // Three forms: a host error that names an item sends details, another host error sends code
    // and message, and any other failure gets a fixed code and text.
    if (error && !error->item().isEmpty())
        result.error(error->code(), error->message(),
                     ChannelMap{{QStringLiteral("item"), error->item()}, {QStringLiteral("reason"), error->reason()}});
    else if (error)
        result.error(error->code(), error->message());
    else
        result.error(QStringLiteral("folder_unreadable"), QStringLiteral("无法读取所选文件夹。"));
}

} // namespace wendro::host
