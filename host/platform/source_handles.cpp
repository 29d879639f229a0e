#include "host/platform/source_handles.h"

#include "host/platform/name_rules.h"
#include "host/platform/platform_arguments.h"
#include "host/platform/platform_file_system.h"
#include "host/platform/platform_result.h"
#include "host/platform/stable_platform_error.h"

#include <QtConcurrent/QtConcurrentRun>

#include <sys/stat.h>

namespace wendro::host {

using channel::ChannelList;
using channel::ChannelMap;
using Args = PlatformArguments;
using FS = PlatformFileSystem;

SourceHandles::SourceHandles(QString cacheFolder, const PlatformToken::RandomSource &random)
    : _cacheFolder(std::move(cacheFolder)), _random(random)
{
}

void SourceHandles::add(const QString &token, ScopedURLHandlePtr handle)
{
    _handles[token] = std::move(handle);
}

void SourceHandles::addFolder(const QString &token, ScopedURLHandlePtr handle, QSet<QString> files,
                              std::shared_ptr<FolderMembers> members)
{
    _handles[token] = std::move(handle);
    _folderFiles[token] = std::move(files);
    if (members)
        _folderMembers[token] = std::move(members);
    else
        _folderMembers.erase(token);
}

ScopedURLHandlePtr SourceHandles::find(const QString &token) const
{
    const auto found = _handles.find(token);
    return found == _handles.end() ? nullptr : found->second;
}

void SourceHandles::stopRetainingForResume(const QString &url)
{
    for (auto &entry : _handles) {
        if (entry.second->url() == url)
            entry.second->setRetainedForResume(false);
    }
}

QStringList SourceHandles::tokens() const
{
    QStringList tokens;
    for (const auto &entry : _handles)
        tokens.append(entry.first);
    return tokens;
}

// --- open and release ----------------------------------------------------------------------

ChannelMap SourceHandles::open(const ChannelMap &arguments)
{
    const QString token = Args::requiredString(arguments, QStringLiteral("token"));
    // An unknown token is refused before the relative path is read.
    auto found = _handles.find(token);
    if (found == _handles.end() || !found->second->isAvailable())
        throw StablePlatformError::fileAccessLost(QStringLiteral("The source token is no longer available."));
    return openItem(token, Args::optionalString(arguments, QStringLiteral("relativePath")), nullptr);
}

ChannelMap SourceHandles::openItem(const QString &token, const std::optional<QString> &relativePath,
                                   struct stat *checked, bool folderChecked, FolderIdentity *checkedFolder)
{
    auto found = _handles.find(token);
    if (found == _handles.end() || !found->second->isAvailable())
        throw StablePlatformError::fileAccessLost(QStringLiteral("The source token is no longer available."));
    const ScopedURLHandlePtr handle = found->second;

    QString path;
    auto folder = _folderFiles.find(token);
    if (folder != _folderFiles.end()) {
        if (!relativePath)
            throw StablePlatformError::invalidInput(QStringLiteral("文件夹源缺少相对路径。"));
        NameRules::safeRelativePath(*relativePath);
        if (!folder->second.contains(*relativePath))
            throw StablePlatformError::fileAccessLost(QStringLiteral("文件夹中的文件已不可用。"));
        // One walk below the folder's open descriptor that follows no link: a member replaced
        // by a link, or a member folder replaced by one, after the scan is refused.
        // The folder's identity was recorded when it was scanned; a source registered without a
        // scan compares with the folder found at its first open.
        auto known = _folderMembers.find(token);
        if (known == _folderMembers.end())
            known = _folderMembers.emplace(token, std::make_shared<FolderMembers>(handle->url())).first;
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

ChannelMap SourceHandles::openFolderFiles(const ChannelMap &arguments)
{
    const QString token = Args::requiredString(arguments, QStringLiteral("token"));
    const QStringList relativePaths = Args::requiredStrings(arguments, QStringLiteral("relativePaths"));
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
                ChannelMap map = openItem(token, relativePath, &info, folderChecked, &folder);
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
    map.insert(QStringLiteral("files"), std::move(files));
    return map;
}

ChannelMap SourceHandles::release(const QString &token)
{
    auto found = _handles.find(token);
    if (found == _handles.end())
        return PlatformResult::cleanup(QStringLiteral("already_released"));
    ScopedURLHandlePtr handle = found->second;
    _handles.erase(found);
    // A large folder's list of files takes longer than a frame to free: a worker frees it.
    if (auto files = _folderFiles.find(token); files != _folderFiles.end()) {
        (void)QtConcurrent::run([dropped = std::move(files->second)] {});
        _folderFiles.erase(files);
    }
    _folderMembers.erase(token);
    handle->stopAccessing();
    return PlatformResult::cleanup(QStringLiteral("source_released"));
}

ChannelMap SourceHandles::registerTemporary(const ChannelMap &arguments)
{
    const QString path = Args::requiredString(arguments, QStringLiteral("path"));
    const QString displayName = NameRules::safeFileName(Args::requiredString(arguments, QStringLiteral("displayName")));
    const QString mediaType = Args::requiredString(arguments, QStringLiteral("mediaType"));
    const std::optional<std::int64_t> sizeBytes = Args::integralNumber(arguments.value(QStringLiteral("sizeBytes")));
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
    const QString token = PlatformToken::newToken(_random);
    add(token, ScopedURLHandle::make(candidate, candidate, false, false, _remover));
    return ChannelMap{
        {QStringLiteral("displayName"), displayName},
        {QStringLiteral("sourceToken"), token},
        {QStringLiteral("sizeBytes"), static_cast<long long>(*sizeBytes)},
        {QStringLiteral("mediaType"), mediaType},
    };
}


} // namespace wendro::host
