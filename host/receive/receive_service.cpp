#include "receive_service.h"
#include "host/receive/receive_logging.h"

#include "receive_error.h"
#include "receive_names.h"

#include "host/platform/name_rules.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace wendro::host {

namespace {

QString joinPath(const QString &folder, const QStringList &components, const QString &name)
{
    QString path = folder;
    for (const QString &component : components)
        path += QLatin1Char('/') + component;
    if (!name.isEmpty())
        path += QLatin1Char('/') + name;
    return path;
}

ReceiveError error(const char *code, const QString &message)
{
    return ReceiveError(QString::fromLatin1(code), message);
}

// A receive folder this process cannot write (its permissions, or a read-only mount, also one
// made read-only while a transfer ran).
bool isUnwritable(int errorNumber)
{
    return errorNumber == EACCES || errorNumber == EROFS;
}

// The step and the system's text. A receive folder that cannot be written is marked as such, so
// that the person is told the save location is unavailable rather than that a file was lost.
ReceiveError systemError(const char *code, const char *step, int errorNumber)
{
    const QString text = QString::fromLatin1(step) + QStringLiteral(": ") + errnoText(errorNumber);
    if (isUnwritable(errorNumber))
        return ReceiveError(QString::fromLatin1(code), QLatin1StringView(kDestinationUnavailableMarker) + text);
    return ReceiveError(QString::fromLatin1(code), text);
}

// The records the engine keeps beside a temporary file on drives without extended attributes
// say how much of it is good; once the data is gone they describe nothing and go with it. Only
// regular files under those names are removed, never followed.
void removeResumeRecordsOf(int dirFd, const QString &temporaryName)
{
    const std::optional<QString> fileId = fileIdOfTemporaryName(temporaryName);
    if (!fileId)
        return;
    for (const QString &record : resumeRecordNames(*fileId)) {
        const QByteArray encoded = QFile::encodeName(record);
        struct stat info {};
        if (::fstatat(dirFd, encoded.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
            continue;
        if (::unlinkat(dirFd, encoded.constData(), 0) != 0 && errno != ENOENT)
            qCWarning(lcReceive).noquote() << QStringLiteral("[Receive:Host] 无法删除续传记录 error=%1").arg(errnoText(errno));
    }
}

// A name the receive folder's file system refuses to create (vfat: EINVAL, exfat-fuse: ENOENT,
// fusefat: EPERM; EILSEQ, ENAMETOOLONG elsewhere).
bool isRefusedName(int errorNumber)
{
    return errorNumber == EINVAL || errorNumber == ENOENT || errorNumber == EPERM || errorNumber == EILSEQ
        || errorNumber == ENAMETOOLONG;
}

ReceiveError nameUnsupported(const QString &message)
{
    return ReceiveError(QString::fromLatin1(receive_codes::commitUnsupported), QLatin1StringView(kNameUnsupportedMarker) + message);
}

// A folder that cannot be made: a refused name, an unwritable receive folder, or the file
// system's own error.
[[noreturn]] void throwFolderNotMade(const QString &item, int errorNumber)
{
    if (isRefusedName(errorNumber))
        throw nameUnsupported(QStringLiteral("the receive folder's file system cannot hold the name of \"%1\": %2")
                                  .arg(item, errnoText(errorNumber)));
    if (isUnwritable(errorNumber))
        throw systemError(receive_codes::fileAccessLost, "create receive folder", errorNumber);
    throw FileSystemError(errnoText(errorNumber));
}

bool isMissingFolderError(int errorNumber)
{
    // ENOTDIR and ELOOP: something that is not a real folder (a link included) is in the way.
    return errorNumber == ENOENT || errorNumber == ENOTDIR || errorNumber == ELOOP;
}

bool isNameTaken(int errorNumber)
{
    return errorNumber == EEXIST || errorNumber == EISDIR || errorNumber == ENOTEMPTY;
}

// Whether the folder `dirFd` lists `name` exactly as written (not only a form of it that the
// file system takes for the same name).
bool holdsExactName(int dirFd, const QString &name)
{
    const auto [names, listError] = listFolder(dirFd);
    return listError == 0 && names.contains(name);
}

ReceiveError commitTokenLost()
{
    return error(receive_codes::fileAccessLost, QStringLiteral("The receive commit token is no longer available."));
}

ReceiveError folderReceiveGone()
{
    return error(receive_codes::fileAccessLost, QStringLiteral("文件夹接收事务已失效。"));
}

} // namespace

QString ReceiveHandle::currentPath() const
{
    return joinPath(receiveFolder, parentComponents, currentName);
}

QString FolderReceiveTransaction::rootPath() const
{
    return joinPath(receiveFolder, {}, rootName);
}

ReceiveService::ReceiveService(DestinationLookup destinations, TokenSource newToken,
                               std::shared_ptr<ReceiveFileSystem> fileSystem)
    : _destinations(std::move(destinations)), _newToken(std::move(newToken)), _fileSystem(std::move(fileSystem))
{
}

ReceiveService::Prepared ReceiveService::prepareReceive(const PrepareReceiveRequest &request)
{
    const QString &fileId = request.fileId;
    const QString &fileName = request.fileName;

    const std::optional<QString> receiveFolder = _destinations(request.token);
    if (!receiveFolder)
        throw error(receive_codes::fileAccessLost, QStringLiteral("The destination token is no longer available."));

    QStringList parentComponents;
    if (request.relativePath) {
        NameRules::safeRelativePath(*request.relativePath);
        const QStringList pieces = request.relativePath->split(QLatin1Char('/'), Qt::SkipEmptyParts);
        const auto transaction = _folderReceives.constFind(request.token);
        if (pieces.isEmpty() || pieces.last() != fileName || transaction == _folderReceives.constEnd())
            throw error(receive_codes::fileAccessLost, QStringLiteral("文件夹接收事务或相对路径无效。"));
        parentComponents.append(transaction->rootName);
        parentComponents.append(pieces.mid(0, pieces.size() - 1));
    } else {
        // A single file may be numbered at commit; make sure every number fits before the
        // transfer starts.
        checkNumberableName(fileName);
    }

    auto [parent, openError] = openFolderBeneath(*receiveFolder, parentComponents);
    if (!parent.open()) {
        if (!request.relativePath) {
            // The receive folder itself is gone (unplugged, unmounted, deleted) or cannot be entered.
            if (openError == ENOENT || openError == ENOTDIR)
                throw error(receive_codes::fileAccessLost, QLatin1StringView(kDestinationUnavailableMarker)
                                                               + QStringLiteral("create receive target: ") + errnoText(openError));
            throw systemError(receive_codes::fileAccessLost, "create receive target", openError);
        }
        if (isMissingFolderError(openError))
            throw error(receive_codes::invalidInput, QStringLiteral("文件夹文件的父目录不存在。"));
        throw FileSystemError(errnoText(openError));
    }

    const QString temporaryName = temporaryReceiveName(fileId);
    QString currentName = temporaryName;
    bool alreadyCommitted = false;

    auto [temporaryKind, inspectError] = inspectEntry(parent.get(), temporaryName);
    if (inspectError != 0)
        throw FileSystemError(errnoText(inspectError));
    if (temporaryKind == EntryKind::Folder) {
        // A folder we did not make sits under the temporary name: it is never deleted, and no
        // receive target can be made there while it stays.
        qCWarning(lcReceive).noquote() << QStringLiteral("[Receive:Host] 临时接收名被文件夹占用，保留该文件夹");
        throw systemError(receive_codes::fileAccessLost, "create receive target", EISDIR);
    }
    if (temporaryKind != EntryKind::Missing) {
        if (!request.resumeRequested) {
            // Only ever a file: whatever else sits under the temporary name is refused.
            const QByteArray encoded = QFile::encodeName(temporaryName);
            if (::unlinkat(parent.get(), encoded.constData(), 0) != 0)
                throw FileSystemError(errnoText(errno));
            removeResumeRecordsOf(parent.get(), temporaryName);
        }
    } else if (request.resumeRequested && request.relativePath) {
        auto [finalKind, finalError] = inspectEntry(parent.get(), fileName);
        if (finalError != 0)
            throw FileSystemError(errnoText(finalError));
        if (finalKind != EntryKind::Missing) {
            alreadyCommitted = true;
            currentName = fileName;
        }
    }

    auto [currentKind, currentError] = inspectEntry(parent.get(), currentName);
    const bool existedBefore = currentError == 0 && currentKind != EntryKind::Missing;

    // Data kept for a resume that is longer than the file now offered cannot be the start of
    // it: the sender's file changed. The transfer fails as a changed source does. A single
    // file's kept data can never be resumed now, and no commit token will ever name it: it is
    // removed. A member's is left to its folder receive, whose cleanup removes the staging folder.
    if (request.resumeRequested && existedBefore && request.sizeBytes) {
        struct stat held {};
        const QByteArray heldName = QFile::encodeName(currentName);
        if (::fstatat(parent.get(), heldName.constData(), &held, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(held.st_mode) &&
            static_cast<std::int64_t>(held.st_size) > *request.sizeBytes) {
            qCWarning(lcReceive).noquote()
                << QStringLiteral("[Receive:Host] 续传的已接收数据比提供的文件更长 heldBytes=%1 offeredBytes=%2")
                       .arg(static_cast<long long>(held.st_size))
                       .arg(*request.sizeBytes);
            if (!request.relativePath && ::unlinkat(parent.get(), heldName.constData(), 0) == 0)
                removeResumeRecordsOf(parent.get(), currentName);
            throw error(receive_codes::sourceHashConflict, QStringLiteral("已接收的部分比发送方提供的文件更长，源文件已发生变化。"));
        }
    }

    const QByteArray encoded = QFile::encodeName(currentName);
    const int fd = ::openat(parent.get(), encoded.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throw systemError(receive_codes::fileAccessLost, "create receive target", errno);
    ::close(fd);

    QString commitToken;
    try {
        commitToken = _newToken();
    } catch (...) {
        if (!existedBefore)
            ::unlinkat(parent.get(), encoded.constData(), 0);
        throw;
    }

    ReceiveHandle handle{request.token, *receiveFolder, parentComponents, currentName, fileName,
                         request.relativePath, alreadyCommitted};
    const QString path = handle.currentPath();
    _receiveHandles.insert(commitToken, std::move(handle));
    qCInfo(lcReceive).noquote() << QStringLiteral("[Receive:Host] 已准备接收文件 resume=%1 alreadyCommitted=%2 member=%3")
                                       .arg(request.resumeRequested)
                                       .arg(alreadyCommitted)
                                       .arg(request.relativePath.has_value());
    return {path, commitToken};
}

QString ReceiveService::commitReceive(const CommitReceiveRequest &request)
{
    const QString &fileName = request.fileName;

    const auto found = _receiveHandles.find(request.commitToken);
    if (found == _receiveHandles.end() || found->destinationToken != request.token || found->finalName != fileName ||
        found->relativePath != request.relativePath)
        throw commitTokenLost();
    ReceiveHandle &handle = *found;

    auto [parent, openError] = openFolderBeneath(handle.receiveFolder, handle.parentComponents);
    if (!parent.open())
        throw systemError(receive_codes::commitFailed, "open temp for fsync", openError);

    {
        const QByteArray encoded = QFile::encodeName(handle.currentName);
        contained::Descriptor file(::openat(parent.get(), encoded.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!file.open())
            throw systemError(receive_codes::commitFailed, "open temp for fsync", errno);
        if (const int syncError = _fileSystem->fsync(file.get()); syncError != 0)
            throw systemError(receive_codes::commitFailed, "temp fsync", syncError);
    }

    QString committedName;
    if (handle.alreadyCommitted) {
        committedName = handle.currentName;
    } else if (handle.relativePath) {
        // Members are never numbered: their place is fixed by the folder they belong to.
        if (const int renameError = _fileSystem->renameNoReplace(parent.get(), handle.currentName, handle.finalName);
            renameError != 0)
            throw systemError(receive_codes::commitFailed, "exclusive folder receive rename", renameError);
        committedName = handle.finalName;
    } else {
        committedName = commitSingleFile(parent.get(), handle);
    }
    handle.currentName = committedName;
    // From here on the file is in place: a retry after a failed folder flush must not move it
    // again (it would meet itself and take the next number).
    handle.alreadyCommitted = true;
    const QString committedPath = handle.currentPath();

    // A folder's member is not in place before the folder is: its folder is flushed once, with
    // the folder's commit, instead of once for every member (on a drive that does every write in
    // its own turn, that flush is the larger part of a small member's cost).
    if (!handle.relativePath) {
        if (const int syncError = _fileSystem->fsync(parent.get()); syncError != 0)
            throw systemError(receive_codes::commitFailed, "parent fsync", syncError);
    }

    qCInfo(lcReceive).noquote() << QStringLiteral("[Receive:Host] 文件已提交 numbered=%1").arg(committedName != handle.finalName);
    _receiveHandles.erase(found);
    return committedPath;
}

QString ReceiveService::commitSingleFile(int dirFd, const ReceiveHandle &handle)
{
    for (qint64 n = 0; n <= kMaxFreeNameNumber; ++n) {
        const QString candidate = numberedFileName(handle.finalName, n);
        const int renameError = _fileSystem->renameNoReplace(dirFd, handle.currentName, candidate);
        if (renameError == 0)
            return candidate;
        if (!isNameTaken(renameError))
            throw systemError(receive_codes::commitFailed, "exclusive receive rename", renameError);
    }
    throw error(receive_codes::commitFailed, QStringLiteral("No available destination file name could be allocated."));
}

QString ReceiveService::cleanupReceive(const QString &commitToken, bool preservePartial)
{
    const auto found = _receiveHandles.find(commitToken);
    if (found == _receiveHandles.end())
        return QStringLiteral("already_released");
    if (preservePartial) {
        _receiveHandles.erase(found);
        return QStringLiteral("partial_preserved");
    }

    auto [parent, openError] = openFolderBeneath(found->receiveFolder, found->parentComponents);
    if (!parent.open()) {
        if (openError == ENOENT) {
            _receiveHandles.erase(found);
            return QStringLiteral("temporary_missing");
        }
        throw systemError(receive_codes::commitFailed, "inspect receive target", openError);
    }
    auto [kind, inspectError] = inspectEntry(parent.get(), found->currentName);
    if (inspectError != 0)
        throw systemError(receive_codes::commitFailed, "inspect receive target", inspectError);
    if (kind == EntryKind::Folder) {
        // Our file is gone and a folder took its place: the folder is not ours to delete.
        qCWarning(lcReceive).noquote() << QStringLiteral("[Receive:Host] 临时接收文件已被文件夹取代，保留该文件夹");
        _receiveHandles.erase(found);
        return QStringLiteral("temporary_missing");
    }
    if (kind == EntryKind::Missing) {
        _receiveHandles.erase(found);
        return QStringLiteral("temporary_missing");
    }
    // A file is deleted as a file.
    const QByteArray encoded = QFile::encodeName(found->currentName);
    if (::unlinkat(parent.get(), encoded.constData(), 0) != 0)
        throw error(receive_codes::commitFailed, errnoText(errno));
    removeResumeRecordsOf(parent.get(), found->currentName);
    _receiveHandles.erase(found);
    return QStringLiteral("temporary_deleted");
}

void ReceiveService::beginReceiveFolder(const BeginReceiveFolderRequest &request)
{
    const QString &transferId = request.transferId;
    const QString &folderName = request.fileName;
    checkNumberableName(folderName);

    const std::optional<QString> receiveFolder = _destinations(request.token);
    if (!receiveFolder)
        throw error(receive_codes::fileAccessLost, QStringLiteral("接收目录权限已失效。"));
    if (_folderReceives.contains(request.token))
        throw error(receive_codes::notReady, QStringLiteral("已有文件夹接收任务正在使用该目录。"));

    auto [root, rootError] = openFolderBeneath(*receiveFolder, {});
    if (!root.open()) {
        // The receive folder is gone (unplugged, unmounted, deleted) or cannot be entered.
        if (rootError == ENOENT || rootError == ENOTDIR || isUnwritable(rootError))
            throw error(receive_codes::fileAccessLost, QLatin1StringView(kDestinationUnavailableMarker)
                                                           + QStringLiteral("create receive folder: ") + errnoText(rootError));
        throw FileSystemError(errnoText(rootError));
    }

    const QString stagingName = stagingFolderName(transferId);
    const QByteArray stagingEncoded = QFile::encodeName(stagingName);
    bool created = false;
    auto [stagingKind, stagingError] = inspectEntry(root.get(), stagingName);
    if (stagingError != 0)
        throw FileSystemError(errnoText(stagingError));
    if (stagingKind == EntryKind::Other)
        // A file, or a link that may point anywhere: never received into.
        throw error(receive_codes::commitFailed, QStringLiteral("续传文件夹名称被文件占用。"));
    if (stagingKind == EntryKind::Folder && !request.resumeRequested) {
        if (const int removeError = removeTree(root.get(), stagingName); removeError != 0)
            throw FileSystemError(errnoText(removeError));
        stagingKind = EntryKind::Missing;
    }
    if (stagingKind == EntryKind::Missing) {
        if (::mkdirat(root.get(), stagingEncoded.constData(), 0777) != 0) {
            const int mkdirError = errno;
            if (isUnwritable(mkdirError))
                throw systemError(receive_codes::fileAccessLost, "create receive folder", mkdirError);
            throw FileSystemError(errnoText(mkdirError));
        }
        created = true;
    }

    try {
        auto [staging, openError] = openChildFolder(root.get(), stagingName);
        if (!staging.open())
            throw FileSystemError(errnoText(openError));
        QString previous;
        for (qsizetype i = 0; i < request.directories.size(); ++i) {
            const QString &directory = request.directories.at(i);
            NameRules::safeRelativePath(directory);
            if (i > 0 && !sortsBefore(previous, directory))
                throw error(receive_codes::invalidInput, QStringLiteral("文件夹目录列表顺序无效。"));
            previous = directory;

            QStringList pieces = directory.split(QLatin1Char('/'));
            const QString last = pieces.takeLast();
            auto [parent, parentError] = openFolderBelow(staging.get(), pieces);
            if (!parent.open()) {
                if (isMissingFolderError(parentError))
                    throw error(receive_codes::invalidInput, QStringLiteral("文件夹目录缺少父目录。"));
                throw FileSystemError(errnoText(parentError));
            }
            auto [kind, kindError] = inspectEntry(parent.get(), last);
            if (kindError != 0)
                throw FileSystemError(errnoText(kindError));
            if (kind == EntryKind::Other)
                throw error(receive_codes::commitFailed, QStringLiteral("续传目录结构被同名文件占用。"));
            const QString item = folderName + QLatin1Char('/') + directory;
            if (kind == EntryKind::Folder && (created || !holdsExactName(parent.get(), last))) {
                // Every directory is listed once, after its parent: in a folder made here a
                // folder found under the name is an earlier one the file system does not tell
                // apart (by case, or by Unicode form). Received into it, the two would merge.
                throw nameUnsupported(QStringLiteral("\"%1\" and another folder differ only in case or Unicode form, "
                                                     "which the receive folder's file system does not tell apart")
                                          .arg(item));
            }
            if (kind == EntryKind::Missing) {
                const QByteArray encoded = QFile::encodeName(last);
                if (::mkdirat(parent.get(), encoded.constData(), 0777) != 0)
                    throwFolderNotMade(item, errno);
            }
        }
    } catch (...) {
        if (created && removeTree(root.get(), stagingName) != 0)
            throw error(receive_codes::commitFailed, QStringLiteral("接收文件夹创建失败，且未完成目录无法删除。"));
        throw;
    }

    _folderReceives.insert(request.token,
                           FolderReceiveTransaction{*receiveFolder, stagingName, folderName, false, false, request.directories});
    qCInfo(lcReceive).noquote() << QStringLiteral("[Receive:Host] 文件夹接收已开始 resume=%1 reused=%2 directories=%3")
                                       .arg(request.resumeRequested)
                                       .arg(!created)
                                       .arg(request.directories.size());
}

QString ReceiveService::finishReceiveFolder(const QString &token)
{
    const auto found = _folderReceives.find(token);
    if (found == _folderReceives.end())
        throw folderReceiveGone();
    for (const ReceiveHandle &handle : std::as_const(_receiveHandles)) {
        if (handle.destinationToken == token)
            throw error(receive_codes::commitFailed, QStringLiteral("文件夹仍有未提交文件。"));
    }
    FolderReceiveTransaction &transaction = *found;

    auto [receiveFolder, folderError] = openFolderBeneath(transaction.receiveFolder, {});
    if (!receiveFolder.open())
        throw systemError(receive_codes::commitFailed, "open parent directory", folderError);
    // Once moved, the folder is in place: a repeated finish (after a failed flush of the
    // receive folder, or a second one) only flushes and never moves it to a numbered name.
    if (!transaction.moved) {
        {
            auto [root, rootError] = openChildFolder(receiveFolder.get(), transaction.rootName);
            if (!root.open())
                throw systemError(receive_codes::commitFailed, "open parent directory", rootError);
            // Every folder's names (its members', committed without a flush of their folder),
            // then the folder's own, before it moves into place.
            for (const QString &directory : std::as_const(transaction.directories)) {
                auto [folder, openError] = openFolderBelow(root.get(), directory.split(QLatin1Char('/')));
                if (!folder.open())
                    throw systemError(receive_codes::commitFailed, "open received folder", openError);
                if (const int syncError = _fileSystem->fsync(folder.get()); syncError != 0)
                    throw systemError(receive_codes::commitFailed, "folder fsync", syncError);
            }
            if (const int syncError = _fileSystem->fsync(root.get()); syncError != 0)
                throw systemError(receive_codes::commitFailed, "parent fsync", syncError);
        }

        std::optional<QString> committedName;
        for (qint64 n = 0; n <= kMaxFreeNameNumber && !committedName; ++n) {
            const QString candidate = numberedFolderName(transaction.finalName, n);
            // The rename itself refuses any existing entry, an empty folder included.
            const int renameError = _fileSystem->renameNoReplace(receiveFolder.get(), transaction.rootName, candidate);
            if (renameError == 0)
                committedName = candidate;
            else if (isUnwritable(renameError))
                throw systemError(receive_codes::commitFailed, "receive folder move", renameError);
            else if (!isNameTaken(renameError))
                throw FileSystemError(errnoText(renameError));
        }
        if (!committedName)
            throw error(receive_codes::commitFailed, QStringLiteral("无法分配接收文件夹名称。"));
        transaction.rootName = *committedName;
        transaction.moved = true;
    }

    if (const int syncError = _fileSystem->fsync(receiveFolder.get()); syncError != 0)
        throw systemError(receive_codes::commitFailed, "parent fsync", syncError);
    transaction.finished = true;
    qCInfo(lcReceive).noquote() << QStringLiteral("[Receive:Host] 文件夹已提交 numbered=%1").arg(transaction.rootName != transaction.finalName);
    return transaction.rootPath();
}

QString ReceiveService::cleanupReceiveFolder(const QString &token, bool preservePartial)
{
    const auto found = _folderReceives.find(token);
    if (found == _folderReceives.end())
        return QStringLiteral("folder_already_released");
    dropHandlesOf(token);
    if (preservePartial) {
        _folderReceives.erase(found);
        return QStringLiteral("folder_partial_preserved");
    }

    auto [receiveFolder, folderError] = openFolderBeneath(found->receiveFolder, {});
    if (!receiveFolder.open()) {
        if (folderError == ENOENT) {
            _folderReceives.erase(found);
            return QStringLiteral("folder_already_missing");
        }
        throw systemError(receive_codes::commitFailed, "inspect receive target", folderError);
    }
    auto [kind, inspectError] = inspectEntry(receiveFolder.get(), found->rootName);
    if (inspectError != 0)
        throw systemError(receive_codes::commitFailed, "inspect receive target", inspectError);
    if (kind == EntryKind::Missing) {
        _folderReceives.erase(found);
        return QStringLiteral("folder_already_missing");
    }
    if (removeTree(receiveFolder.get(), found->rootName) != 0 || _fileSystem->fsync(receiveFolder.get()) != 0)
        throw error(receive_codes::commitFailed, QStringLiteral("未完成的接收文件夹无法删除。"));
    _folderReceives.erase(found);
    return QStringLiteral("folder_removed");
}

QString ReceiveService::completeReceiveFolder(const QString &token)
{
    const auto found = _folderReceives.find(token);
    if (found == _folderReceives.end())
        throw folderReceiveGone();
    if (!found->finished)
        throw error(receive_codes::notReady, QStringLiteral("文件夹接收事务尚未完成。"));
    _folderReceives.erase(found);
    return QStringLiteral("folder_committed");
}

void ReceiveService::dropHandlesOf(const QString &destinationToken)
{
    for (auto it = _receiveHandles.begin(); it != _receiveHandles.end();) {
        if (it->destinationToken == destinationToken)
            it = _receiveHandles.erase(it);
        else
            ++it;
    }
}

void ReceiveService::releaseReceivesOf(const QString &destinationToken)
{
    const auto found = _folderReceives.find(destinationToken);
    if (found != _folderReceives.end()) {
        qCInfo(lcReceive).noquote() << QStringLiteral("[Receive:Host] 释放目录时保留文件夹接收 finished=%1").arg(found->finished);
        _folderReceives.erase(found);
    }
    dropHandlesOf(destinationToken);
}

void ReceiveService::dropAll()
{
    _folderReceives.clear();
    _receiveHandles.clear();
}

} // namespace wendro::host
