#include "host/receive/linux_receive_service.h"
#include "host/receive/receive_logging.h"

#include "host/platform/name_rules.h"
#include "host/platform/platform_arguments.h"
#include "host/platform/platform_result.h"
#include "host/receive/receive_error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace wendro::host {

using channel::ChannelMap;
using channel::ChannelValue;
using Args = PlatformArguments;

namespace {

QString key(const char *text)
{
    return QString::fromLatin1(text);
}

// The canonical form of an existing path, or the error number.
std::pair<QString, int> canonicalPath(const QString &path)
{
    const QByteArray encoded = QFile::encodeName(path);
    char *resolved = ::realpath(encoded.constData(), nullptr);
    if (!resolved)
        return {QString(), errno};
    const QString result = QFile::decodeName(resolved);
    ::free(resolved);
    return {result, 0};
}

// A saved default is usable when it is still the same real folder (not moved, not replaced by
// a link) and this process may create entries in it.
bool isUsableReceiveFolder(const QString &path)
{
    const auto [canonical, error] = canonicalPath(path);
    if (error != 0 || canonical != path)
        return false;
    struct stat info {};
    const QByteArray encoded = QFile::encodeName(path);
    if (::stat(encoded.constData(), &info) != 0 || !S_ISDIR(info.st_mode))
        return false;
    return ::access(encoded.constData(), W_OK | X_OK) == 0;
}

// `committedPath` is where the file or folder now lies; its name may carry a number that kept
// an existing entry in place ("report (1).pdf"), and the engine tells the receiving user that.
ChannelMap committedAnswer(const QString &committedPath)
{
    ChannelMap map = PlatformResult::success();
    map.insert(key("path"), committedPath);
    map.insert(key("tempWriteSucceeded"), true);
    map.insert(key("tempFsyncSucceeded"), true);
    map.insert(key("providerCommitSucceeded"), true);
    map.insert(key("commitProfile"), PlatformResult::commitProfile());
    map.insert(key("platformHandleType"), PlatformResult::platformHandleType());
    map.insert(key("cleanupResult"), QStringLiteral("not_required"));
    return map;
}

// Runs one receive operation; a refusal is logged with its code before it is answered.
template<typename Body>
ChannelMap logRefusal(const char *kind, Body &&body)
{
    try {
        return body();
    } catch (const std::exception &error) {
        const StablePlatformError refusal = PlatformResult::asHostError(error);
        qCWarning(lcReceive).noquote()
            << QStringLiteral("[Receive:Host] 接收操作被拒绝 kind=%1 code=%2").arg(QLatin1StringView(kind), refusal.code());
        throw;
    }
}

ChannelMap cleanupAnswer(const QString &result)
{
    ChannelMap map = PlatformResult::success();
    map.insert(key("cleanupResult"), result);
    return map;
}

} // namespace

LinuxReceiveService::LinuxReceiveService(LinuxTransferPlatform &platform, std::shared_ptr<ReceiveFileSystem> fileSystem)
    : _platform(platform),
      _receives(
          [this](const QString &token) { return receiveFolderOf(token); },
          [this] { return _platform.newToken(); }, std::move(fileSystem)),
      _partials(platform.settings(), _receives)
{
}

std::optional<QString> LinuxReceiveService::receiveFolderOf(const QString &destinationToken) const
{
    const auto &handles = _platform.tables().destinationHandles;
    const auto found = handles.find(destinationToken);
    if (found == handles.end() || !found->second->isAvailable())
        return std::nullopt;
    return found->second->url();
}

// --- receive operations ---------------------------------------------------------------------

ChannelMap LinuxReceiveService::prepareReceive(const ChannelMap &arguments)
{
    return logRefusal("prepareReceive", [&] {
        ReceiveService::PrepareRequest request;
        request.commitProfile = Args::requiredString(arguments, key("commitProfile"));
        ReceiveService::checkCommitProfile(request.commitProfile);
        request.token = Args::requiredString(arguments, key("token"));
        request.resumeRequested = Args::optionalBool(arguments, key("resumeRequested"), false);
        request.fileId = NameRules::safeFileID(Args::requiredString(arguments, key("fileId")));
        request.fileName = NameRules::safeFileName(Args::requiredString(arguments, key("fileName")));
        request.relativePath = Args::optionalString(arguments, key("relativePath"));
        request.sizeBytes = Args::integralNumber(arguments.value(key("sizeBytes")));

        // Where a single file's partial data will lie, recorded before anything is on disk so
        // that it can be found again whatever happens next. A folder's member lies in the
        // folder's staging folder, recorded when the folder began.
        if (const std::optional<QString> transferId = Args::optionalString(arguments, key("transferId"));
            transferId && !request.relativePath) {
            if (const std::optional<QString> folder = receiveFolderOf(request.token))
                _partials.noteReceive(*transferId, *folder, request.fileId);
        }
        const ReceiveService::Prepared prepared = _receives.prepareReceive(request);
        ChannelMap map = PlatformResult::success();
        map.insert(key("path"), prepared.path);
        map.insert(key("commitToken"), prepared.commitToken);
        map.insert(key("commitProfile"), PlatformResult::commitProfile());
        map.insert(key("platformHandleType"), PlatformResult::platformHandleType());
        return map;
    });
}

ChannelMap LinuxReceiveService::commitReceive(const ChannelMap &arguments)
{
    return logRefusal("commitReceive", [&] {
        ReceiveService::CommitRequest request;
        request.commitProfile = Args::requiredString(arguments, key("commitProfile"));
        ReceiveService::checkCommitProfile(request.commitProfile);
        request.token = Args::requiredString(arguments, key("token"));
        request.commitToken = Args::requiredString(arguments, key("commitToken"));
        request.fileName = NameRules::safeFileName(Args::requiredString(arguments, key("fileName")));
        request.relativePath = Args::optionalString(arguments, key("relativePath"));
        return committedAnswer(_receives.commitReceive(request));
    });
}

ChannelMap LinuxReceiveService::cleanupReceive(const QString &commitToken, bool preservePartial)
{
    return logRefusal("cleanupReceive", [&] { return cleanupAnswer(_receives.cleanupReceive(commitToken, preservePartial)); });
}

ChannelMap LinuxReceiveService::beginReceiveFolder(const ChannelMap &arguments)
{
    return logRefusal("beginReceiveFolder", [&] {
        ReceiveService::BeginFolderRequest request;
        request.commitProfile = Args::requiredString(arguments, key("commitProfile"));
        ReceiveService::checkCommitProfile(request.commitProfile);
        request.token = Args::requiredString(arguments, key("token"));
        request.transferId = NameRules::safeFileID(Args::requiredString(arguments, key("transferId")));
        request.resumeRequested = Args::optionalBool(arguments, key("resumeRequested"), false);
        request.fileName = NameRules::safeFileName(Args::requiredString(arguments, key("fileName")));
        request.directories = Args::requiredStrings(arguments, key("directories"));
        if (const std::optional<QString> folder = receiveFolderOf(request.token))
            _partials.noteReceive(request.transferId, *folder, std::nullopt);
        _receives.beginReceiveFolder(request);

        ChannelMap map = PlatformResult::success();
        map.insert(key("commitProfile"), PlatformResult::commitProfile());
        map.insert(key("platformHandleType"), PlatformResult::platformHandleType());
        return map;
    });
}

ChannelMap LinuxReceiveService::finishReceiveFolder(const ChannelMap &arguments)
{
    return logRefusal("finishReceiveFolder", [&] {
        const QString commitProfile = Args::requiredString(arguments, key("commitProfile"));
        ReceiveService::checkCommitProfile(commitProfile);
        const QString token = Args::requiredString(arguments, key("token"));
        return committedAnswer(_receives.finishReceiveFolder(commitProfile, token));
    });
}

ChannelMap LinuxReceiveService::cleanupReceiveFolder(const QString &destinationToken, bool preservePartial)
{
    return logRefusal("cleanupReceiveFolder", [&] { return cleanupAnswer(_receives.cleanupReceiveFolder(destinationToken, preservePartial)); });
}

ChannelMap LinuxReceiveService::completeReceiveFolder(const QString &destinationToken)
{
    return logRefusal("completeReceiveFolder", [&] { return cleanupAnswer(_receives.completeReceiveFolder(destinationToken)); });
}

void LinuxReceiveService::cleanUpReceivesOfDestination(const QString &destinationToken)
{
    _receives.releaseReceivesOf(destinationToken);
}

void LinuxReceiveService::discardPartialReceive(const QString &transferId, bool deletePartial)
{
    _partials.discard(transferId, deletePartial);
}

ChannelMap LinuxReceiveService::discardStalePartialReceives(const ChannelMap &arguments)
{
    QSet<QString> keep;
    for (const QString &id : Args::requiredStrings(arguments, key("keepTransferIds")))
        keep.insert(NameRules::safeFileID(id));
    // The saved default, as loadDefaultDestination reads it: only its canonical path counts.
    std::optional<QString> defaultFolder = _platform.settings().getString(key(kBookmarkKey));
    if (defaultFolder && !QDir::isAbsolutePath(*defaultFolder))
        defaultFolder.reset();
    _partials.discardStale(keep, defaultFolder);
    return cleanupAnswer(QStringLiteral("stale_partials_cleared"));
}

void LinuxReceiveService::preserveFolderReceivesOnClose()
{
    const QList<QString> tokens = _receives.folderReceives().keys();
    for (const QString &token : tokens)
        _receives.cleanupReceiveFolder(token, true);
}

void LinuxReceiveService::dropReceiveHandlesOnClose()
{
    const QList<QString> tokens = _receives.receiveHandles().keys();
    for (const QString &token : tokens)
        _receives.cleanupReceive(token, true);
}

// --- destinations ---------------------------------------------------------------------------

ChannelMap LinuxReceiveService::destinationResponse(const QString &displayName, const QString &token) const
{
    return ChannelMap{
        {key("displayName"), displayName},
        {key("destinationToken"), token},
        {key("commitProfile"), PlatformResult::commitProfile()},
    };
}

std::optional<ChannelMap> LinuxReceiveService::loadDefaultDestination()
{
    HostSettings &settings = _platform.settings();
    const std::optional<QString> bookmark = settings.getString(key(kBookmarkKey));
    const std::optional<QString> displayName = settings.getString(key(kNameKey));
    if (!bookmark || !displayName)
        return std::nullopt;
    // The saved form is the folder's canonical path; anything else cannot be resolved.
    if (bookmark->isEmpty() || !QDir::isAbsolutePath(*bookmark))
        throw StablePlatformError::fileAccessLost(errnoText(EINVAL));

    ScopedURLHandlePtr handle = ScopedURLHandle::make(*bookmark, std::nullopt, true, false);
    if (!isUsableReceiveFolder(handle->url())) {
        handle->stopAccessing();
        qCWarning(lcDestinations).noquote() << QStringLiteral("[Destination:Host] 保存的接收文件夹已不可用");
        throw StablePlatformError::fileAccessLost(QStringLiteral("The saved receive folder is no longer available."));
    }
    QString token;
    try {
        token = _platform.newToken();
    } catch (const StablePlatformError &) {
        handle->stopAccessing();
        throw;
    } catch (const std::exception &error) {
        handle->stopAccessing();
        throw StablePlatformError::fileAccessLost(PlatformResult::asHostError(error).message());
    }
    _platform.tables().destinationHandles[token] = handle;
    _platform.tables().defaultDestinationTokens.insert(token);
    return destinationResponse(*displayName, token);
}

void LinuxReceiveService::pickDestinationDirectory(channel::MethodResult result)
{
    if (!_platform.beginPicker(result))
        return;
    QPointer<LinuxTransferPlatform> weak(&_platform);
    _platform.presenter().present(FilePanelKind::DestinationFolder,
                                  [this, weak, result](std::optional<QString> picked) mutable {
                                      if (!weak) {
                                          result.error(QStringLiteral("file_unreadable"),
                                                       QStringLiteral("The transfer platform is unavailable."));
                                          return;
                                      }
                                      // The platform owns this service, so it is alive too.
                                      _platform.setFilePickerOpen(false);
                                      completePick(std::move(picked), result);
                                  });
}

void LinuxReceiveService::completePick(std::optional<QString> picked, channel::MethodResult &result)
{
    if (!picked) {
        result.success(ChannelValue());
        return;
    }
    if (picked->isEmpty()) {
        result.error(QStringLiteral("invalid_destination_metadata"), QStringLiteral("The selected destination URL is unavailable."));
        return;
    }
    ScopedURLHandlePtr handle;
    try {
        const auto [canonical, error] = canonicalPath(*picked);
        if (error != 0)
            throw PlatformSystemError(errnoText(error));
        handle = ScopedURLHandle::make(canonical, std::nullopt, true, false);
        QString displayName = QFileInfo(*picked).fileName();
        if (displayName.isEmpty())
            displayName = *picked;
        persistDefaultDestination(canonical, displayName);
        const QString token = _platform.newToken();
        _platform.tables().destinationHandles[token] = handle;
        _platform.tables().defaultDestinationTokens.insert(token);
        result.success(destinationResponse(displayName, token));
    } catch (const StablePlatformError &error) {
        if (handle)
            handle->stopAccessing();
        result.error(error.code(), error.message());
    } catch (const std::exception &error) {
        if (handle)
            handle->stopAccessing();
        result.error(QStringLiteral("file_unreadable"), PlatformResult::asHostError(error).message());
    }
}

void LinuxReceiveService::persistDefaultDestination(const QString &bookmark, const QString &displayName)
{
    if (bookmark.isEmpty() || displayName.isEmpty())
        throw StablePlatformError(QStringLiteral("invalid_destination_metadata"),
                                  QStringLiteral("The selected receive folder metadata is invalid."));
    HostSettings &settings = _platform.settings();
    // The two entries are kept together: when the second cannot be written, the first goes again.
    if (!settings.setString(key(kNameKey), displayName))
        throw PlatformSystemError(QStringLiteral("The host settings file could not be written."));
    if (!settings.setString(key(kBookmarkKey), bookmark)) {
        settings.remove(key(kNameKey));
        throw PlatformSystemError(QStringLiteral("The host settings file could not be written."));
    }
}

void LinuxReceiveService::clearPersistedDefaultDestination()
{
    HostSettings &settings = _platform.settings();
    // The path first: without it, a name left behind is no default.
    if (!settings.remove(key(kBookmarkKey)) || !settings.remove(key(kNameKey)))
        qCWarning(lcDestinations).noquote() << QStringLiteral("[Destination:Host] 无法从主机设置中删除默认接收文件夹");
}

void LinuxReceiveService::clearDefaultDestination()
{
    clearPersistedDefaultDestination();
    const QSet<QString> tokens = _platform.tables().defaultDestinationTokens;
    for (const QString &token : tokens) {
        try {
            _platform.releaseDestination(token);
        } catch (...) {
            // One failed release never stops the others.
        }
    }
}

} // namespace wendro::host
