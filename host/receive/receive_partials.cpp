#include "host/receive/receive_partials.h"

#include "host/platform/platform_file_system.h"
#include "host/receive/receive_file_system.h"
#include "host/receive/receive_logging.h"
#include "host/receive/receive_names.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace wendro::host {

namespace {

constexpr QLatin1StringView kFolderPrefix("LINUX_RESUME_RECEIVE_FOLDER_");
constexpr QLatin1StringView kFilePrefix("LINUX_RESUME_RECEIVE_FILE_");

QString folderKey(const QString &transferId)
{
    return kFolderPrefix + transferId;
}

QString fileKey(const QString &transferId)
{
    return kFilePrefix + transferId;
}

// The transfer id of a staging name is the same 32 lower-case digits; the same check serves
// for ids read back from the settings keys.
bool isTransferId(const QString &text)
{
    return transferIdOfStagingName(stagingFolderName(text)).has_value();
}

bool isFileId(const QString &text)
{
    return fileIdOfTemporaryName(temporaryReceiveName(text)).has_value();
}

// The receive folder, opened, when it is still the same real folder: its canonical path is the
// recorded one, so it neither moved nor became a link. Else an invalid descriptor and the error
// number (ENOENT for a folder that is gone or replaced).
std::pair<contained::Descriptor, int> openRecordedFolder(const QString &folder)
{
    const std::optional<QString> canonical = PlatformFileSystem::canonicalPath(folder);
    if (!canonical || *canonical != folder)
        return {contained::Descriptor(), ENOENT};
    const QByteArray encoded = QFile::encodeName(folder);
    contained::Descriptor fd(::open(encoded.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.open())
        return {contained::Descriptor(), errno};
    return {std::move(fd), 0};
}

bool isGone(int error)
{
    return error == ENOENT || error == ENOTDIR || error == ELOOP;
}

} // namespace

ReceivePartials::ReceivePartials(HostSettings &settings, const ReceiveService &receives)
    : _settings(settings), _receives(receives)
{
}

void ReceivePartials::noteReceive(const QString &transferId, const QString &receiveFolder,
                                  const std::optional<QString> &fileId)
{
    if (!isTransferId(transferId) || (fileId && !isFileId(*fileId)))
        return;
    bool written = true;
    if (_settings.getString(folderKey(transferId)) != receiveFolder)
        written = _settings.setString(folderKey(transferId), receiveFolder);
    if (written && fileId && _settings.getString(fileKey(transferId)) != *fileId)
        written = _settings.setString(fileKey(transferId), *fileId);
    if (!written)
        qCWarning(lcReceive).noquote() << QStringLiteral("[Receive:Host] 无法记录部分接收数据的位置 transferId=%1").arg(transferId);
}

ReceivePartials::Discard ReceivePartials::planDiscard(const QString &transferId, bool deletePartial) const
{
    Discard plan{transferId, std::nullopt, std::nullopt};
    if (!deletePartial)
        return plan;
    plan.folder = _settings.getString(folderKey(transferId));
    if (plan.folder) {
        if (const std::optional<QString> fileId = _settings.getString(fileKey(transferId)); fileId && isFileId(*fileId))
            plan.fileId = fileId;
    }
    return plan;
}

bool ReceivePartials::removeDiscarded(const Discard &plan) const
{
    if (!plan.folder)
        return true;
    auto [folderFd, openError] = openRecordedFolder(*plan.folder);
    if (!folderFd.open() && !isGone(openError)) {
        qCWarning(lcReceive).noquote() << QStringLiteral("[Receive:Host] 无法打开接收文件夹以删除部分接收数据 error=%1")
                                              .arg(errnoText(openError));
        return false;
    }
    if (!folderFd.open())
        return true;
    Outcome outcome;
    if (plan.fileId) {
        outcome = removeEntry(folderFd.get(), temporaryReceiveName(*plan.fileId), false);
        // The engine's record beside the temporary file goes with it.
        if (!outcome.inUse && !outcome.failed) {
            for (const QString &record : resumeRecordNames(*plan.fileId))
                outcome.failed = removeEntry(folderFd.get(), record, false).failed || outcome.failed;
        }
    }
    const Outcome staging = removeEntry(folderFd.get(), stagingFolderName(plan.transferId), true);
    // A receive of the transfer still running (or a deletion that failed) keeps the record, so
    // that whatever is left can still be found.
    if (outcome.failed || staging.failed || outcome.inUse || staging.inUse)
        return false;
    if (outcome.removed + staging.removed > 0)
        qCInfo(lcReceive).noquote() << QStringLiteral("[Receive:Host] 已删除部分接收数据 transferId=%1").arg(plan.transferId);
    return true;
}

ReceivePartials::Sweep ReceivePartials::planSweep(const QSet<QString> &keep, const std::optional<QString> &defaultFolder) const
{
    // Every recorded transfer, and the file ids that belong to the kept ones.
    Sweep plan;
    plan.keep = keep;
    if (defaultFolder && !defaultFolder->isEmpty())
        plan.folders.append(*defaultFolder);
    const QStringList keys = _settings.keys();
    for (const QString &key : keys) {
        const bool isFolderKey = key.startsWith(kFolderPrefix);
        if (!isFolderKey && !key.startsWith(kFilePrefix))
            continue;
        const QString id = key.mid(isFolderKey ? kFolderPrefix.size() : kFilePrefix.size());
        if (!isTransferId(id))
            continue;
        plan.recorded.insert(id);
        if (isFolderKey) {
            if (const std::optional<QString> folder = _settings.getString(key); folder && !plan.folders.contains(*folder))
                plan.folders.append(*folder);
        } else if (keep.contains(id)) {
            if (const std::optional<QString> fileId = _settings.getString(key); fileId && isFileId(*fileId))
                plan.keptFileIds.insert(*fileId);
        }
    }
    return plan;
}

ReceivePartials::Swept ReceivePartials::sweep(const Sweep &plan) const
{
    Swept swept;
    for (const QString &folder : std::as_const(plan.folders)) {
        auto [folderFd, openError] = openRecordedFolder(folder);
        if (!folderFd.open()) {
            if (!isGone(openError))
                swept.failedFolders.insert(folder);
            continue;
        }
        auto [names, listError] = listFolder(folderFd.get());
        if (listError != 0) {
            swept.failedFolders.insert(folder);
            continue;
        }
        for (const QString &name : std::as_const(names)) {
            Outcome outcome;
            if (const std::optional<QString> fileId = fileIdOfTemporaryName(name)) {
                if (!plan.keptFileIds.contains(*fileId))
                    outcome = removeEntry(folderFd.get(), name, false);
            } else if (const std::optional<QString> transferId = transferIdOfStagingName(name)) {
                if (!plan.keep.contains(*transferId))
                    outcome = removeEntry(folderFd.get(), name, true);
            } else if (const std::optional<QString> recordOf = fileIdOfResumeRecordName(name)) {
                // A record goes with its temporary file, never while that file is received.
                if (!plan.keptFileIds.contains(*recordOf)) {
                    outcome = isInUse(temporaryReceiveName(*recordOf)) ? Outcome{0, false, true}
                                                                       : removeEntry(folderFd.get(), name, false);
                    outcome.removed = 0; // not partial data of its own
                }
            }
            swept.removed += outcome.removed;
            if (outcome.failed || outcome.inUse)
                swept.failedFolders.insert(folder);
        }
    }
    return swept;
}

int ReceivePartials::settleSweep(const Sweep &plan, const Swept &swept)
{
    // A transfer whose partial data is gone (or lay in a folder that no longer exists) is
    // forgotten; one whose folder could not be cleaned, or holds a receive in progress, keeps
    // its record for the next sweep.
    for (const QString &id : std::as_const(plan.recorded)) {
        if (plan.keep.contains(id))
            continue;
        const std::optional<QString> folder = _settings.getString(folderKey(id));
        if (!folder || !swept.failedFolders.contains(*folder))
            forget(id);
    }
    qCInfo(lcReceive).noquote() << QStringLiteral("[Receive:Host] 已清理无法续传的部分接收数据 removed=%1 folders=%2 kept=%3")
                                       .arg(swept.removed)
                                       .arg(plan.folders.size())
                                       .arg(plan.keep.size());
    return swept.removed;
}

ReceivePartials::Outcome ReceivePartials::removeEntry(int folderFd, const QString &name, bool asFolder) const
{
    if (isInUse(name))
        return {0, false, true};
    const QByteArray encoded = QFile::encodeName(name);
    struct stat info {};
    if (::fstatat(folderFd, encoded.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return {};
        qCWarning(lcReceive).noquote() << QStringLiteral("[Receive:Host] 无法检查部分接收数据 error=%1").arg(errnoText(errno));
        return {0, true};
    }
    // Only our own kind under our own name: a link, or a folder under a file's name (or the
    // reverse), is not ours and stays.
    if (asFolder ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode))
        return {};
    const int error = asFolder ? removeTree(folderFd, name) : (::unlinkat(folderFd, encoded.constData(), 0) == 0 ? 0 : errno);
    if (error != 0 && error != ENOENT) {
        qCWarning(lcReceive).noquote() << QStringLiteral("[Receive:Host] 无法删除部分接收数据 error=%1").arg(errnoText(error));
        return {0, true};
    }
    return {error == 0 ? 1 : 0, false};
}

bool ReceivePartials::isInUse(const QString &name) const
{
    for (const ReceiveHandle &handle : _receives.receiveHandles()) {
        if (handle.parentComponents.isEmpty() && handle.currentName == name)
            return true;
    }
    for (const FolderReceiveTransaction &transaction : _receives.folderReceives()) {
        if (transaction.rootName == name)
            return true;
    }
    return false;
}

void ReceivePartials::forget(const QString &transferId)
{
    _settings.remove(fileKey(transferId));
    _settings.remove(folderKey(transferId));
}

} // namespace wendro::host
