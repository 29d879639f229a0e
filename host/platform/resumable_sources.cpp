/*
 * Keeps enough in the host settings to hand a source out again under a new token. A record is
 * written by retain, read by restore and erased by discard, under keys built from the same checked
 * transfer id. It names either an archive the host owns in its cache folder or a path it does not
 * own, and restore tries the owned one first. Since restore leaves the record as it is, it can be
 * repeated until discard. retain and discard answer later through their MethodResult, once the
 * settings writer has reported back, while restore returns its map directly.
 */
#include "host/platform/resumable_sources.h"

#include "host/platform/folder_members.h"
#include "host/platform/folder_scan.h"
#include "host/platform/host_settings.h"
#include "host/platform/name_rules.h"
#include "host/platform/platform_arguments.h"
#include "host/platform/platform_file_system.h"
#include "host/platform/platform_result.h"
#include "host/platform/source_handles.h"
#include "host/platform/stable_platform_error.h"

#include <QFile>
#include <QFuture>
#include <QJsonValue>

#include <cerrno>
#include <limits>
#include <memory>
#include <sys/stat.h>

namespace wendro::host {

using channel::ChannelMap;
using channel::MethodResult;
using Args = PlatformArguments;
using FS = PlatformFileSystem;

namespace {

// The kind comes before the id: "NAME" with the id "a1" gives LINUX_RESUME_SOURCE_NAME_a1.
// Changing the pattern would leave records already in the settings file unreachable.
QString resumeKey(const char *kind, const QString &id)
{
    return QStringLiteral("LINUX_RESUME_SOURCE_") + QString::fromLatin1(kind) + QLatin1Char('_') + id;
}

// Turns the writer's false into an exception, so that retain can report it from inside guarded
// like other failures.
void storeOrThrow(bool written)
{
    if (!written)
        throw PlatformSystemError(QStringLiteral("The host settings file could not be written."));
}

} // namespace

ResumableSources::ResumableSources(HostSettings &settings, SourceHandles &sources, QString cacheFolder,
                                   const PlatformToken::RandomSource &random,
                                   DiscardPartialReceive discardPartialReceive, QObject *parent)
    : QObject(parent), _settings(settings), _sources(sources), _cacheFolder(std::move(cacheFolder)), _random(random),
      _discardPartialReceive(std::move(discardPartialReceive))
{
}

// Everything that can be refused is checked before the first change is queued, so a refused call
// leaves an earlier record for the same id untouched.
void ResumableSources::retain(const ChannelMap &arguments, MethodResult result)
{
    const QString id = NameRules::safeFileID(Args::requiredString(arguments, QStringLiteral("transferId")));
    const QString token = Args::requiredString(arguments, QStringLiteral("sourceToken"));
    const QString displayName = NameRules::safeFileName(Args::requiredString(arguments, QStringLiteral("displayName")));
    const ScopedURLHandlePtr handle = _sources.find(token);
    if (!handle || !handle->isAvailable())
        throw StablePlatformError::fileAccessLost(QStringLiteral("源文件访问权限已失效，无法保存续传任务。"));
    QList<HostSettings::Change> record;
    // An owned item decides the kind of record: with a cleanupURL the archive's path is stored as
    // OWNED_PATH, without one the source's canonical path is stored as BOOKMARK.
    if (!handle->cleanupURL()) {
        // Linux keeps the canonical path where other systems keep a bookmark.
        const std::optional<QString> bookmark = FS::canonicalPath(handle->url());
        if (!bookmark)
            throw PlatformSystemError::fromErrno(errno, handle->url());
        record.append({resumeKey("BOOKMARK", id), QJsonValue(*bookmark)});
        // The other kind's key is cleared in the same change. If the id was retained before as an
        // owned archive, a leftover OWNED_PATH would win in restore and bring back the wrong
        // source.
        record.append({resumeKey("OWNED_PATH", id), std::nullopt});
    } else {
        record.append({resumeKey("BOOKMARK", id), std::nullopt});
        record.append({resumeKey("OWNED_PATH", id), QJsonValue(*handle->cleanupURL())});
    }
    record.append({resumeKey("FOLDER", id), QJsonValue(_sources.isFolder(token))});
    record.append({resumeKey("NAME", id), QJsonValue(displayName)});
    // The record is written in one go on the settings' writer, and the call answered once the
    // file holds it: a failed write is answered as the failure it is.
    _settings.apply(std::move(record), [handle, result](bool written) mutable {
        // The callback holds the handle by shared pointer, so it stays alive until the write is
        // reported. The retain flag is set only after a successful write; after a failed one, an
        // owned archive is still removed when its handle stops, as no record would lead back to
        // it.
        result.success(PlatformResult::guarded([&] {
            storeOrThrow(written);
            handle->setRetainedForResume(true);
            return PlatformResult::success();
        }));
    });
}

// Registers the recorded source under a fresh token. The record holds no size, so the answer is
// made from what lies on the disk now.
ChannelMap ResumableSources::restore(const ChannelMap &arguments)
{
    const QString id = NameRules::safeFileID(Args::requiredString(arguments, QStringLiteral("transferId")));
    // The name doubles as the sign that a record exists, because retain writes it for both kinds
    // of source.
    const std::optional<QString> displayName = _settings.getString(resumeKey("NAME", id));
    if (!displayName)
        throw StablePlatformError::fileAccessLost(QStringLiteral("未找到可恢复的源文件或文件夹。"));
    // A missing flag counts as a single file.
    const bool isFolder = _settings.getBool(resumeKey("FOLDER", id)).value_or(false);
    const std::optional<QString> ownedPath = _settings.getString(resumeKey("OWNED_PATH", id));

    if (ownedPath) {
        // The same resolved path is used for the folder check, the status and the handle, so what
        // was checked is what gets registered.
        const QString candidate = FS::resolvedOrCleanPath(*ownedPath);
        // Owned files are only ever made inside the cache folder; a record that names another
        // place (an edited settings file) is not ours to hand out or to delete later.
        if (_cacheFolder.isEmpty() || !FS::isStrictlyInside(candidate, _cacheFolder))
            throw StablePlatformError::fileAccessLost(QStringLiteral("可续传的临时 ZIP 文件已不存在。"));
        const struct stat info = FS::linkStatus(candidate);
        // An owned item is a single archive, so a record that also claims to be a folder is
        // refused.
        if (isFolder || !S_ISREG(info.st_mode) || info.st_size < 0)
            throw StablePlatformError::fileAccessLost(QStringLiteral("可续传的临时 ZIP 文件已不存在。"));
        const QString token = PlatformToken::newToken(_random);
        // The path is given twice, as the item and as the owned item. The handle starts out
        // retained, so stopping it leaves the archive on disk for another resume until discard
        // clears the flag.
        _sources.add(token, ScopedURLHandle::make(candidate, candidate, false, true, _sources.sharedRemover()));
        return ChannelMap{
            {QStringLiteral("displayName"), *displayName},
            {QStringLiteral("sourceToken"), token},
            {QStringLiteral("sizeBytes"), static_cast<long long>(info.st_size)},
            {QStringLiteral("mediaType"), QStringLiteral("application/zip")},
        };
    }

    const std::optional<QString> bookmark = _settings.getString(resumeKey("BOOKMARK", id));
    if (!bookmark)
        throw StablePlatformError::fileAccessLost(QStringLiteral("未找到可恢复的源文件或文件夹。"));
    // A relative path would be looked up from the process's working directory and could reach a
    // different file.
    if (bookmark->isEmpty() || !bookmark->startsWith(QLatin1Char('/')))
        throw StablePlatformError::fileAccessLost(QStringLiteral("无法恢复源文件权限：") +
                                                  QStringLiteral("the stored path is not absolute."));
    // No owned item is passed, so stopping this handle never deletes the user's own file or
    // folder.
    ScopedURLHandlePtr handle = ScopedURLHandle::make(*bookmark, std::nullopt, true, false);
    try {
        struct stat info {};
        // Checked before a token is drawn or a folder scanned, so that a moved or deleted source
        // gets its own message.
        if (::stat(QFile::encodeName(*bookmark).constData(), &info) != 0)
            throw StablePlatformError::fileAccessLost(QStringLiteral("源文件已移动、删除或访问权限已失效。"));
        const QString token = PlatformToken::newToken(_random);
        if (isFolder) {
            const FolderScanResult scan =
                FolderScan::scanFolder(*bookmark, std::numeric_limits<std::int64_t>::max());
            // These relative paths become the list of what may be opened: SourceHandles refuses a
            // path that is not in it, even if the file exists in the folder.
            QSet<QString> files;
            for (const FolderSourceFile &file : scan.files)
                files.insert(file.relativePath);
            // The scan's root goes along so that later opens are compared with the folder just
            // scanned, not with one put at the same path since.
            _sources.addFolder(token, handle, std::move(files), std::make_shared<FolderMembers>(*bookmark, scan.root));
            return FolderScan::folderSourceResponse(*displayName, token, scan);
        }
        const struct stat current = FS::status(*bookmark);
        // The first check accepts anything that exists; a single source must also be a regular
        // file, which rules out directories, pipes and devices.
        if (!S_ISREG(current.st_mode) || current.st_size < 0)
            throw StablePlatformError::fileAccessLost(QStringLiteral("可续传的源文件已不可读取。"));
        _sources.add(token, handle);
        return ChannelMap{
            {QStringLiteral("displayName"), *displayName},
            {QStringLiteral("sourceToken"), token},
            {QStringLiteral("sizeBytes"), static_cast<long long>(current.st_size)},
        };
    } catch (const StablePlatformError &) {
        // Passed on unchanged, so its message does not get the general prefix added below.
        // Stopping the handle makes it unavailable even if a table already holds it.
        handle->stopAccessing();
        throw;
    } catch (const std::exception &error) {
        handle->stopAccessing();
        throw StablePlatformError::fileAccessLost(QStringLiteral("恢复源文件失败：") +
                                                  PlatformResult::asHostError(error).message());
    }
}

// Starts two independent jobs, clearing the record and removing an owned archive, and answers when
// the later one ends. An id without a record goes the same way and gets the same answer.
void ResumableSources::discard(const ChannelMap &arguments, MethodResult result)
{
    const QString id = NameRules::safeFileID(Args::requiredString(arguments, QStringLiteral("transferId")));
    // Read before the record is cleared below, since the path is needed for the removal.
    const std::optional<QString> ownedPath = _settings.getString(resumeKey("OWNED_PATH", id));
    // Handles still open on the archive lose their retain flag, so stopping them no longer keeps
    // the file.
    if (ownedPath)
        _sources.stopRetainingForResume(*ownedPath);
    // The record leaves the file on the settings' writer; the call is answered once it has.
    const QList<HostSettings::Change> forget{{resumeKey("BOOKMARK", id), std::nullopt},
                                             {resumeKey("FOLDER", id), std::nullopt},
                                             {resumeKey("NAME", id), std::nullopt},
                                             {resumeKey("OWNED_PATH", id), std::nullopt}};
    // Only a regular file strictly inside the cache folder is ever deleted: the stored path
    // comes from a settings file that anything may have edited. It is removed on the sources'
    // remover, and the call is answered once both the file and the record are gone.
    QFuture<void> removing = QtFuture::makeReadyFuture();
    if (ownedPath && !_cacheFolder.isEmpty() && FS::isStrictlyInside(*ownedPath, _cacheFolder))
        removing = _sources.remover().removeRegularFile(FS::resolvedOrCleanPath(*ownedPath));
    // The receiving side of the same transfer: its partial data in the receive folder.
    // Anything but a true boolean keeps the partial data.
    if (_discardPartialReceive) {
        const channel::ChannelValue deletePartial = arguments.value(QStringLiteral("deletePartial"));
        // Called even when the partial data is to be kept, so the receiving side still learns that
        // the transfer was discarded.
        _discardPartialReceive(id, deletePartial.isBool() && deletePartial.toBool());
    }
    const ChannelMap map = PlatformResult::cleanup(QStringLiteral("resume_record_cleared"));
    struct Answer {
        MethodResult result;
        ChannelMap map;
        // One for the settings write and one for the removal. It is a plain int, so both callbacks
        // must run on the same thread.
        int waiting = 2;
    };
    // Shared, because both callbacks hold a copy of oneDone and must count down the same number.
    auto answer = std::make_shared<Answer>(Answer{result, map});
    const auto oneDone = [answer] {
        if (--answer->waiting == 0)
            answer->result.success(answer->map);
    };
    _settings.apply(forget, [oneDone](bool) { oneDone(); });
    // Passing this as context brings the callback to this object's thread instead of the
    // remover's. With nothing to remove the future is ready from the start, so the count still
    // reaches zero.
    removing.then(this, [oneDone] { oneDone(); });
}

} // namespace wendro::host
