// Sources of LinuxTransferPlatform: opening and releasing them, temporary sources, the file and
// folder pickers, and the records that bring a source back for a resumed transfer.
#include "host/platform/folder_members.h"
#include "host/platform/folder_scan.h"
#include "host/platform/host_logging.h"
#include "host/platform/linux_transfer_platform.h"
#include "host/platform/name_rules.h"
#include "host/platform/platform_arguments.h"
#include "host/platform/platform_file_system.h"
#include "host/platform/platform_result.h"

#include <QFile>
#include <QJsonValue>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

#include <chrono>
#include <sys/stat.h>
#include <limits>
#include <memory>
#include <unistd.h>

namespace wendro::host {

using channel::ChannelList;
using channel::ChannelMap;
using channel::MethodResult;
using Args = PlatformArguments;
using FS = PlatformFileSystem;

namespace {

QString key(const char *text)
{
    return QString::fromLatin1(text);
}

std::int64_t nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

QString resumeKey(const char *kind, const QString &id)
{
    return QStringLiteral("LINUX_RESUME_SOURCE_") + QString::fromLatin1(kind) + QLatin1Char('_') + id;
}

void storeOrThrow(bool written)
{
    if (!written)
        throw PlatformSystemError(QStringLiteral("The host settings file could not be written."));
}

} // namespace

// --- open and release ----------------------------------------------------------------------

ChannelMap LinuxTransferPlatform::openSource(const ChannelMap &arguments)
{
    const QString token = Args::requiredString(arguments, key("token"));
    // An unknown token is refused before the relative path is read.
    auto found = _tables.sourceHandles.find(token);
    if (found == _tables.sourceHandles.end() || !found->second->isAvailable())
        throw StablePlatformError::fileAccessLost(QStringLiteral("The source token is no longer available."));
    return openSourceItem(token, Args::optionalString(arguments, key("relativePath")), nullptr);
}

ChannelMap LinuxTransferPlatform::openSourceItem(const QString &token, const std::optional<QString> &relativePath,
                                                 struct stat *checked, bool folderChecked, FolderIdentity *checkedFolder)
{
    auto found = _tables.sourceHandles.find(token);
    if (found == _tables.sourceHandles.end() || !found->second->isAvailable())
        throw StablePlatformError::fileAccessLost(QStringLiteral("The source token is no longer available."));
    const ScopedURLHandlePtr handle = found->second;

    QString path;
    auto folder = _tables.folderSourceFiles.find(token);
    if (folder != _tables.folderSourceFiles.end()) {
        if (!relativePath)
            throw StablePlatformError::invalidInput(QStringLiteral("文件夹源缺少相对路径。"));
        NameRules::safeRelativePath(*relativePath);
        if (!folder->second.contains(*relativePath))
            throw StablePlatformError::fileAccessLost(QStringLiteral("文件夹中的文件已不可用。"));
        // One walk below the folder's open descriptor that follows no link: a member replaced
        // by a link, or a member folder replaced by one, after the scan is refused.
        // The folder's identity was recorded when it was scanned; a source registered without a
        // scan compares with the folder found at its first open.
        auto known = _tables.folderMembers.find(token);
        if (known == _tables.folderMembers.end())
            known = _tables.folderMembers.emplace(token, std::make_shared<FolderMembers>(handle->url())).first;
        const struct stat info = known->second->checkRegularFile(*relativePath, folderChecked);
        if (checked)
            *checked = info;
        if (checkedFolder)
            *checkedFolder = known->second->folder();
        path = handle->url() + QLatin1Char('/') + *relativePath;
    } else {
        if (relativePath)
            throw StablePlatformError::invalidInput(QStringLiteral("单文件源不接受相对路径。"));
        path = handle->url();
    }
    ChannelMap map = PlatformResult::success();
    map.insert(QStringLiteral("path"), path);
    map.insert(QStringLiteral("platformHandleType"), PlatformResult::platformHandleType());
    return map;
}

ChannelMap LinuxTransferPlatform::openFolderFiles(const ChannelMap &arguments)
{
    const QString token = Args::requiredString(arguments, key("token"));
    const QStringList relativePaths = Args::requiredStrings(arguments, key("relativePaths"));
    ChannelList files;
    files.reserve(relativePaths.size());
    // The answers of one call are made together: the folder's path, which every answered path
    // goes through, is checked once, with the first file.
    bool folderChecked = false;
    for (const QString &relativePath : relativePaths) {
        bool failed = false;
        ChannelMap answer = PlatformResult::guarded([&] {
            try {
                struct stat info {};
                FolderIdentity folder;
                ChannelMap map = openSourceItem(token, relativePath, &info, folderChecked, &folder);
                folderChecked = true;
                // The file the answer stands for: the reader opens it again below the folder
                // and packs it only when it is this file, unchanged.
                map.insert(QStringLiteral("device"), static_cast<long long>(info.st_dev));
                map.insert(QStringLiteral("inode"), static_cast<long long>(info.st_ino));
                map.insert(QStringLiteral("sizeBytes"), static_cast<long long>(info.st_size));
                map.insert(QStringLiteral("modifiedNanoseconds"),
                           static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec);
                map.insert(QStringLiteral("changedNanoseconds"),
                           static_cast<long long>(info.st_ctim.tv_sec) * 1000000000LL + info.st_ctim.tv_nsec);
                // The folder the file was found in: the reader opens the folder by its path
                // again and reads nothing from another folder put in its place since.
                map.insert(QStringLiteral("folderDevice"), static_cast<long long>(folder.device));
                map.insert(QStringLiteral("folderInode"), static_cast<long long>(folder.inode));
                return map;
            } catch (...) {
                failed = true;
                throw;
            }
        });
        files.append(std::move(answer));
        // The caller stops at the first failure; the files after it are not checked.
        if (failed)
            break;
    }
    ChannelMap map = PlatformResult::success();
    map.insert(key("files"), std::move(files));
    return map;
}

ChannelMap LinuxTransferPlatform::releaseSource(const QString &token)
{
    ChannelMap map = PlatformResult::success();
    auto found = _tables.sourceHandles.find(token);
    if (found == _tables.sourceHandles.end()) {
        map.insert(key("cleanupResult"), QStringLiteral("already_released"));
        return map;
    }
    ScopedURLHandlePtr handle = found->second;
    _tables.sourceHandles.erase(found);
    // A large folder's list of files takes longer than a frame to free: a worker frees it.
    if (auto files = _tables.folderSourceFiles.find(token); files != _tables.folderSourceFiles.end()) {
        (void)QtConcurrent::run([dropped = std::move(files->second)] {});
        _tables.folderSourceFiles.erase(files);
    }
    _tables.folderMembers.erase(token);
    handle->stopAccessing();
    map.insert(key("cleanupResult"), QStringLiteral("source_released"));
    return map;
}

ChannelMap LinuxTransferPlatform::registerTemporarySource(const ChannelMap &arguments)
{
    const QString path = Args::requiredString(arguments, key("path"));
    const QString displayName = NameRules::safeFileName(Args::requiredString(arguments, key("displayName")));
    const QString mediaType = Args::requiredString(arguments, key("mediaType"));
    const std::optional<std::int64_t> sizeBytes = Args::integralNumber(arguments.value(key("sizeBytes")));
    if (!sizeBytes || *sizeBytes < 0)
        throw StablePlatformError::invalidInput(QStringLiteral("临时发送文件大小无效。"));
    const QString candidate = FS::resolvedOrCleanPath(path);
    if (_cacheFolder.isEmpty())
        throw StablePlatformError::internal(QStringLiteral("无法定位应用缓存目录。"));
    if (!FS::isStrictlyInside(candidate, _cacheFolder))
        throw StablePlatformError::invalidInput(QStringLiteral("临时发送文件不在应用缓存目录中。"));
    const struct stat info = FS::linkStatus(candidate);
    if (!S_ISREG(info.st_mode) || static_cast<std::int64_t>(info.st_size) != *sizeBytes)
        throw StablePlatformError(QStringLiteral("size_mismatch"), QStringLiteral("临时 ZIP 文件不存在或大小已变化。"));
    const QString token = newToken();
    _tables.sourceHandles[token] = ScopedURLHandle::make(candidate, candidate, false, false);
    return ChannelMap{
        {key("displayName"), displayName},
        {key("sourceToken"), token},
        {key("sizeBytes"), static_cast<long long>(*sizeBytes)},
        {key("mediaType"), mediaType},
    };
}

// --- pickers -------------------------------------------------------------------------------

void LinuxTransferPlatform::pickSingleFile(MethodResult result)
{
    if (!beginPicker(result))
        return;
    QPointer<LinuxTransferPlatform> weak(this);
    _presenter->present(FilePanelKind::SingleFile, [weak, result](std::optional<QString> picked) mutable {
        if (!weak) {
            result.error(QStringLiteral("file_unreadable"), QStringLiteral("The transfer platform is unavailable."));
            return;
        }
        LinuxTransferPlatform &self = *weak;
        self._isFilePickerOpen = false;
        // A cancel answers null, so that the caller's pick ends with nothing.
        if (!picked) {
            result.success(channel::ChannelValue());
            return;
        }
        if (picked->isEmpty()) {
            result.error(QStringLiteral("invalid_file_metadata"), QStringLiteral("The selected file URL is unavailable."));
            return;
        }
        ScopedURLHandlePtr handle = ScopedURLHandle::make(*picked, std::nullopt, true, false);
        try {
            const struct stat info = FS::status(*picked);
            const QString name = FS::lastComponent(*picked);
            if (name.isEmpty() || info.st_size < 0)
                throw StablePlatformError(QStringLiteral("invalid_file_metadata"),
                                          QStringLiteral("The selected file metadata is invalid."));
            // A file this user cannot read is refused now, not after the other device accepted.
            if (::access(QFile::encodeName(*picked).constData(), R_OK) != 0)
                throw StablePlatformError(QStringLiteral("source_unreadable"), QStringLiteral("The selected file cannot be read."))
                    .naming(name, QStringLiteral("unreadable"));
            const QString token = self.newToken();
            self._tables.sourceHandles[token] = handle;
            result.success(ChannelMap{
                {key("displayName"), name},
                {key("sourceToken"), token},
                {key("sizeBytes"), static_cast<long long>(info.st_size)},
            });
        } catch (const StablePlatformError &error) {
            handle->stopAccessing();
            if (!error.item().isEmpty())
                result.error(error.code(), error.message(),
                             ChannelMap{{key("item"), error.item()}, {key("reason"), error.reason()}});
            else
                result.error(error.code(), error.message());
        } catch (const std::exception &error) {
            handle->stopAccessing();
            result.error(QStringLiteral("file_unreadable"), PlatformResult::asHostError(error).message());
        }
    });
}

void LinuxTransferPlatform::pickFolder(std::int64_t maxBytes, MethodResult result)
{
    qCInfo(lcFolderPicker).noquote() << QStringLiteral("[FolderPicker:Linux] 请求打开文件夹选择器：maxBytes=%1").arg(maxBytes);
    if (!beginPicker(result))
        return;
    QPointer<LinuxTransferPlatform> weak(this);
    _presenter->present(FilePanelKind::Folder, [weak, maxBytes, result](std::optional<QString> picked) mutable {
        if (!weak) {
            result.error(QStringLiteral("folder_unreadable"), QStringLiteral("文件夹传输服务不可用。"));
            return;
        }
        LinuxTransferPlatform *self = weak.data();
        self->_isFilePickerOpen = false;
        if (!picked) {
            qCInfo(lcFolderPicker).noquote() << QStringLiteral("[FolderPicker:Linux] 文件夹选择已取消");
            result.success(channel::ChannelValue());
            return;
        }
        if (picked->isEmpty()) {
            result.error(QStringLiteral("invalid_folder_metadata"), QStringLiteral("所选文件夹地址不可用。"));
            return;
        }
        const QString folder = *picked;
        qCInfo(lcFolderPicker).noquote()
            << QStringLiteral("[FolderPicker:Linux] 已选择文件夹：name=%1").arg(FS::lastComponent(folder));
        ScopedURLHandlePtr handle = ScopedURLHandle::make(folder, std::nullopt, true, false);
        const std::int64_t submitted = nowMs();
        qCInfo(lcFolderPicker).noquote() << QStringLiteral("[FolderPicker:Linux] 已提交后台目录扫描");
        const PlatformToken::RandomSource random = self->_random;
        const std::stop_token stop = self->_folderScanStop.get_token();
        // The worker reads and writes nothing of the platform; it hands its result back to the
        // main thread, where the platform decides whether it still answers. Once the platform
        // closes, the scan stops at its next entry and answers nothing.
        self->_folderScanQueue.start([self, folder, maxBytes, submitted, handle, result, random, stop]() mutable {
            try {
                FolderScanResult scan = FolderScan::scanFolder(folder, maxBytes, stop);
                const QString token = PlatformToken::newToken(random);
                const QString displayName = NameRules::safeFileName(FS::lastComponent(folder));
                QSet<QString> files;
                files.reserve(scan.files.size());
                for (const FolderSourceFile &file : std::as_const(scan.files))
                    files.insert(file.relativePath);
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
                    if (stop.stop_requested())
                        throw FolderScanCancelled(scan.files.size() + scan.directories.size());
                    fileMaps.append(FolderScan::fileMap(file));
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
                ChannelMap map{
                    {key("displayName"), displayName},
                    {key("sourceToken"), token},
                    {key("sizeBytes"), static_cast<long long>(scan.totalBytes)},
                    {key("directories"), std::move(directories)},
                    {key("files"), std::move(fileMaps)},
                };
                const std::int64_t built = nowMs();
                qCInfo(lcFolderPicker).noquote()
                    << QStringLiteral("[FolderPicker:Linux] 回传元数据构建完成：files=%1 metadataMs=%2 totalMs=%3")
                           .arg(scan.files.size())
                           .arg(built - metadataStart)
                           .arg(built - submitted);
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
                handle->stopAccessing();
            } catch (const std::exception &error) {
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
                handle->stopAccessing();
                QMetaObject::invokeMethod(
                    self, [self, hostError, result]() mutable { self->failFolderPick(hostError, result); },
                    Qt::QueuedConnection);
            }
        });
    });
}

void LinuxTransferPlatform::finishFolderPick(QString token, ScopedURLHandlePtr handle, QSet<QString> files,
                                             FolderIdentity root, ChannelMap map, std::int64_t submittedMs,
                                             MethodResult result)
{
    if (_isClosed) {
        qCInfo(lcFolderPicker).noquote() << QStringLiteral("[FolderPicker:Linux] 平台已关闭，放弃回传文件夹元数据");
        handle->stopAccessing();
        return;
    }
    const qsizetype fileCount = files.size();
    _tables.folderMembers[token] = std::make_shared<FolderMembers>(handle->url(), root);
    _tables.sourceHandles[token] = std::move(handle);
    _tables.folderSourceFiles[token] = std::move(files);
    qCInfo(lcFolderPicker).noquote() << QStringLiteral("[FolderPicker:Linux] 开始通过 MethodChannel 回传：files=%1").arg(fileCount);
    const std::int64_t callbackStart = nowMs();
    result.success(std::move(map));
    const std::int64_t end = nowMs();
    qCInfo(lcFolderPicker).noquote() << QStringLiteral("[FolderPicker:Linux] MethodChannel 回传调用完成：callbackMs=%1 totalMs=%2")
                                            .arg(end - callbackStart)
                                            .arg(end - submittedMs);
}

void LinuxTransferPlatform::failFolderPick(std::optional<StablePlatformError> error, MethodResult result)
{
    if (_isClosed)
        return;
    if (error && !error->item().isEmpty())
        result.error(error->code(), error->message(),
                     ChannelMap{{key("item"), error->item()}, {key("reason"), error->reason()}});
    else if (error)
        result.error(error->code(), error->message());
    else
        result.error(QStringLiteral("folder_unreadable"), QStringLiteral("无法读取所选文件夹。"));
}

// --- resumable sources ---------------------------------------------------------------------

void LinuxTransferPlatform::retainSourceForResume(const ChannelMap &arguments, MethodResult result)
{
    const QString id = NameRules::safeFileID(Args::requiredString(arguments, key("transferId")));
    const QString token = Args::requiredString(arguments, key("sourceToken"));
    const QString displayName = NameRules::safeFileName(Args::requiredString(arguments, key("displayName")));
    auto found = _tables.sourceHandles.find(token);
    if (found == _tables.sourceHandles.end() || !found->second->isAvailable())
        throw StablePlatformError::fileAccessLost(QStringLiteral("源文件访问权限已失效，无法保存续传任务。"));
    const ScopedURLHandlePtr handle = found->second;
    QList<HostSettings::Change> record;
    if (!handle->cleanupURL()) {
        // Linux keeps the canonical path where other systems keep a bookmark.
        const std::optional<QString> bookmark = FS::canonicalPath(handle->url());
        if (!bookmark)
            throw PlatformSystemError::fromErrno(errno, handle->url());
        record.append({resumeKey("BOOKMARK", id), QJsonValue(*bookmark)});
        record.append({resumeKey("OWNED_PATH", id), std::nullopt});
    } else {
        record.append({resumeKey("BOOKMARK", id), std::nullopt});
        record.append({resumeKey("OWNED_PATH", id), QJsonValue(*handle->cleanupURL())});
    }
    record.append({resumeKey("FOLDER", id), QJsonValue(_tables.folderSourceFiles.count(token) > 0)});
    record.append({resumeKey("NAME", id), QJsonValue(displayName)});
    // The record is written in one go on the settings' writer, and the call answered once the
    // file holds it: a failed write is answered as the failure it is.
    _settings->apply(std::move(record), [handle, result](bool written) mutable {
        result.success(PlatformResult::guarded([&] {
            storeOrThrow(written);
            handle->setRetainedForResume(true);
            return PlatformResult::success();
        }));
    });
}

ChannelMap LinuxTransferPlatform::restoreSourceForResume(const ChannelMap &arguments)
{
    const QString id = NameRules::safeFileID(Args::requiredString(arguments, key("transferId")));
    const std::optional<QString> displayName = _settings->getString(resumeKey("NAME", id));
    if (!displayName)
        throw StablePlatformError::fileAccessLost(QStringLiteral("未找到可恢复的源文件或文件夹。"));
    const bool isFolder = _settings->getBool(resumeKey("FOLDER", id)).value_or(false);
    const std::optional<QString> ownedPath = _settings->getString(resumeKey("OWNED_PATH", id));

    if (ownedPath) {
        const QString candidate = FS::resolvedOrCleanPath(*ownedPath);
        // Owned files are only ever made inside the cache folder; a record that names another
        // place (an edited settings file) is not ours to hand out or to delete later.
        if (_cacheFolder.isEmpty() || !FS::isStrictlyInside(candidate, _cacheFolder))
            throw StablePlatformError::fileAccessLost(QStringLiteral("可续传的临时 ZIP 文件已不存在。"));
        const struct stat info = FS::linkStatus(candidate);
        if (isFolder || !S_ISREG(info.st_mode) || info.st_size < 0)
            throw StablePlatformError::fileAccessLost(QStringLiteral("可续传的临时 ZIP 文件已不存在。"));
        const QString token = newToken();
        _tables.sourceHandles[token] = ScopedURLHandle::make(candidate, candidate, false, true);
        return ChannelMap{
            {key("displayName"), *displayName},
            {key("sourceToken"), token},
            {key("sizeBytes"), static_cast<long long>(info.st_size)},
            {key("mediaType"), QStringLiteral("application/zip")},
        };
    }

    const std::optional<QString> bookmark = _settings->getString(resumeKey("BOOKMARK", id));
    if (!bookmark)
        throw StablePlatformError::fileAccessLost(QStringLiteral("未找到可恢复的源文件或文件夹。"));
    if (bookmark->isEmpty() || !bookmark->startsWith(QLatin1Char('/')))
        throw StablePlatformError::fileAccessLost(QStringLiteral("无法恢复源文件权限：") +
                                                  QStringLiteral("the stored path is not absolute."));
    ScopedURLHandlePtr handle = ScopedURLHandle::make(*bookmark, std::nullopt, true, false);
    try {
        struct stat info {};
        if (::stat(QFile::encodeName(*bookmark).constData(), &info) != 0)
            throw StablePlatformError::fileAccessLost(QStringLiteral("源文件已移动、删除或访问权限已失效。"));
        const QString token = newToken();
        if (isFolder) {
            const FolderScanResult scan =
                FolderScan::scanFolder(*bookmark, std::numeric_limits<std::int64_t>::max());
            QSet<QString> files;
            for (const FolderSourceFile &file : scan.files)
                files.insert(file.relativePath);
            _tables.sourceHandles[token] = handle;
            _tables.folderSourceFiles[token] = std::move(files);
            _tables.folderMembers[token] = std::make_shared<FolderMembers>(*bookmark, scan.root);
            return FolderScan::folderSourceResponse(*displayName, token, scan);
        }
        const struct stat current = FS::status(*bookmark);
        if (!S_ISREG(current.st_mode) || current.st_size < 0)
            throw StablePlatformError::fileAccessLost(QStringLiteral("可续传的源文件已不可读取。"));
        _tables.sourceHandles[token] = handle;
        return ChannelMap{
            {key("displayName"), *displayName},
            {key("sourceToken"), token},
            {key("sizeBytes"), static_cast<long long>(current.st_size)},
        };
    } catch (const StablePlatformError &) {
        handle->stopAccessing();
        throw;
    } catch (const std::exception &error) {
        handle->stopAccessing();
        throw StablePlatformError::fileAccessLost(QStringLiteral("恢复源文件失败：") +
                                                  PlatformResult::asHostError(error).message());
    }
}

void LinuxTransferPlatform::discardResumableTransfer(const ChannelMap &arguments, MethodResult result)
{
    const QString id = NameRules::safeFileID(Args::requiredString(arguments, key("transferId")));
    const std::optional<QString> ownedPath = _settings->getString(resumeKey("OWNED_PATH", id));
    if (ownedPath) {
        for (auto &entry : _tables.sourceHandles) {
            if (entry.second->url() == *ownedPath)
                entry.second->setRetainedForResume(false);
        }
    }
    // The record leaves the file on the settings' writer; the call is answered once it has.
    const QList<HostSettings::Change> forget{{resumeKey("BOOKMARK", id), std::nullopt},
                                             {resumeKey("FOLDER", id), std::nullopt},
                                             {resumeKey("NAME", id), std::nullopt},
                                             {resumeKey("OWNED_PATH", id), std::nullopt}};
    // Only a regular file strictly inside the cache folder is ever deleted: the stored path
    // comes from a settings file that anything may have edited. Unlinking an archive frees its
    // blocks within the call (seconds for a few gigabytes on some disks), so it runs on a worker
    // and the call is answered once both the file and the record are gone.
    QFuture<void> removing = QtFuture::makeReadyFuture();
    if (ownedPath && !_cacheFolder.isEmpty() && FS::isStrictlyInside(*ownedPath, _cacheFolder)) {
        removing = QtConcurrent::run([resolved = QFile::encodeName(FS::resolvedOrCleanPath(*ownedPath))] {
            struct stat info {};
            if (::lstat(resolved.constData(), &info) == 0 && S_ISREG(info.st_mode))
                (void)::unlink(resolved.constData());
        });
    }
    // The receiving side of the same transfer: its partial data in the receive folder.
    // Anything but a true boolean keeps the partial data.
    if (_receiveService) {
        const channel::ChannelValue deletePartial = arguments.value(key("deletePartial"));
        _receiveService->discardPartialReceive(id, deletePartial.isBool() && deletePartial.toBool());
    }
    ChannelMap map = PlatformResult::success();
    map.insert(key("cleanupResult"), QStringLiteral("resume_record_cleared"));
    struct Answer {
        MethodResult result;
        ChannelMap map;
        int waiting = 2;
    };
    auto answer = std::make_shared<Answer>(Answer{result, map});
    const auto oneDone = [answer] {
        if (--answer->waiting == 0)
            answer->result.success(answer->map);
    };
    _settings->apply(forget, [oneDone](bool) { oneDone(); });
    removing.then(this, [oneDone] { oneDone(); });
}

} // namespace wendro::host
