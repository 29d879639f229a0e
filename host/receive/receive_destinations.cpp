/*
 * Keeps the receive folders known to this process in a table from token to handle, and one default
 * folder in the host settings. A folder enters by being loaded from the settings, picked by the
 * user or registered directly, and gets a fresh token each time. Tokens that came from the default
 * are also kept in a second set, so that clearing the default can release them. Every release goes
 * through releaseDestination, which lets go of the folder's receives before its handle. Picking is
 * asynchronous and uses a shared slot that admits one open picker at a time.
 */
#include "receive_destinations.h"

#include "receive_error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

Q_LOGGING_CATEGORY(lcDestinations, "wendro.host.destination", QtInfoMsg)

namespace wendro::host {

namespace {

// The canonical form of an existing path, or the error number.
std::pair<QString, int> canonicalPath(const QString &path)
{
    const QByteArray encoded = QFile::encodeName(path);
    // The null buffer makes realpath allocate one, which is freed below after the path has been
    // decoded from it.
    char *resolved = ::realpath(encoded.constData(), nullptr);
    if (!resolved)
        return {QString(), errno};
    const QString result = QFile::decodeName(resolved);
    ::free(resolved);
    return {result, 0};
}

// A saved default is usable when it is still the same real folder (not moved, not replaced by a
// link) and this process may create entries in it.
bool isUsableReceiveFolder(const QString &path)
{
    const auto [canonical, error] = canonicalPath(path);
    // Any link along the way changes the resolved text, so this also catches a parent folder that
    // was replaced by a link.
    if (error != 0 || canonical != path)
        return false;
    struct stat info {};
    const QByteArray encoded = QFile::encodeName(path);
    if (::stat(encoded.constData(), &info) != 0 || !S_ISDIR(info.st_mode))
        return false;
    // Both permissions are needed to create entries; being able to list the folder is not
    // required.
    return ::access(encoded.constData(), W_OK | X_OK) == 0;
}

ReceiveError accessLost(const QString &message)
{
    return ReceiveError(QString::fromLatin1(receive_codes::fileAccessLost), message);
}

} // namespace

// The slot is shared because the callback of an open picker may outlive this object and must still
// be able to mark the slot closed.
ReceiveDestinations::ReceiveDestinations(HostSettings &settings, ReceiveService &receives,
                                         ReceiveService::TokenSource newToken, DestinationFolderPresenter &presenter,
                                         std::shared_ptr<PickerSlot> pickerSlot)
    : _settings(settings), _receives(receives), _newToken(std::move(newToken)), _presenter(presenter),
      _pickerSlot(std::move(pickerSlot))
{
}

ReceiveDestinations::~ReceiveDestinations() = default;

std::optional<DestinationAnswer> ReceiveDestinations::loadDefaultDestination()
{
    // Both entries must be present; one alone counts as no default and gives an empty answer. A
    // complete but unusable pair throws and is left in the settings.
    const std::optional<QString> bookmark = _settings.string(QString::fromLatin1(kBookmarkKey));
    const std::optional<QString> displayName = _settings.string(QString::fromLatin1(kNameKey));
    if (!bookmark || !displayName)
        return std::nullopt;
    // The saved form is the folder's canonical path; anything else cannot be resolved.
    if (bookmark->isEmpty() || !QDir::isAbsolutePath(*bookmark))
        throw accessLost(errnoText(EINVAL));

    auto handle = std::make_shared<DestinationHandle>(DestinationHandle{*bookmark, true});
    if (!isUsableReceiveFolder(handle->folderPath)) {
        handle->stopAccessing();
        qCWarning(lcDestinations).noquote() << QStringLiteral("[Destination:Host] 保存的接收文件夹已不可用");
        throw accessLost(QStringLiteral("The saved receive folder is no longer available."));
    }
    QString token;
    try {
        // A ReceiveError passes with its own code, while a file system failure is turned into lost
        // access. Both handlers end the handle's access first, as it is not in the table yet.
        token = _newToken();
    } catch (const ReceiveError &) {
        handle->stopAccessing();
        throw;
    } catch (const FileSystemError &failure) {
        handle->stopAccessing();
        throw accessLost(failure.description());
    }
    _destinationHandles.insert(token, handle);
    // Marks the token as belonging to the default, which is what clearDefaultDestination goes by.
    _defaultDestinationTokens.insert(token);
    return DestinationAnswer{*displayName, token, QString::fromLatin1(kCommitProfile)};
}

void ReceiveDestinations::pickDestinationDirectory(std::function<void(DestinationPickOutcome)> reply)
{
    if (_pickerSlot->isOpen) {
        reply({DestinationPickOutcome::Kind::Failed, {}, QStringLiteral("file_picker_busy"),
               QStringLiteral("A file picker is already open.")});
        return;
    }
    // Set before the presenter is called, so the slot is already taken if the choice arrives
    // during that call.
    _pickerSlot->isOpen = true;
    std::weak_ptr<bool> alive = _alive;
    // A separate copy for the callback, which cannot reach _pickerSlot once this object is gone.
    std::shared_ptr<PickerSlot> slot = _pickerSlot;
    _presenter.chooseDestinationFolder([this, alive, slot, reply](DestinationFolderPresenter::Choice choice) {
        // Has to come before any use of this object's members. The slot is closed on this path
        // too, or later pickers sharing it would be refused as busy.
        if (alive.expired()) {
            slot->isOpen = false;
            reply({DestinationPickOutcome::Kind::Failed, {}, QStringLiteral("file_unreadable"),
                   QStringLiteral("The transfer platform is unavailable.")});
            return;
        }
        // Closed before the reply, so a caller that opens another picker from within its reply is
        // not told that one is already open.
        _pickerSlot->isOpen = false;
        reply(completePick(choice));
    });
}

DestinationPickOutcome ReceiveDestinations::completePick(const DestinationFolderPresenter::Choice &choice)
{
    using Kind = DestinationPickOutcome::Kind;
    if (!choice.confirmed)
        return {Kind::Cancelled, {}, {}, {}};
    if (choice.path.isEmpty())
        return {Kind::Failed, {}, QString::fromLatin1(receive_codes::invalidDestinationMetadata),
                QStringLiteral("The selected destination URL is unavailable.")};

    // Outlives the try block so that the handlers can end its access; it stays null when the path
    // cannot be resolved.
    std::shared_ptr<DestinationHandle> handle;
    try {
        const auto [canonical, error] = canonicalPath(choice.path);
        if (error != 0)
            throw FileSystemError(errnoText(error));
        handle = std::make_shared<DestinationHandle>(DestinationHandle{canonical, true});
        // Taken from the path as chosen, so a link keeps the name the user saw while the resolved
        // target is saved. A path ending in a slash, such as "/data/", has no file name and is
        // shown whole.
        QString displayName = QFileInfo(choice.path).fileName();
        if (displayName.isEmpty())
            displayName = choice.path;
        // Comes before the token and the tables, so a failed write registers nothing.
        persistDefaultDestination(canonical, displayName);
        const QString token = _newToken();
        _destinationHandles.insert(token, handle);
        _defaultDestinationTokens.insert(token);
        return {Kind::Picked, DestinationAnswer{displayName, token, QString::fromLatin1(kCommitProfile)}, {}, {}};
    } catch (const ReceiveError &failure) {
        if (handle)
            handle->stopAccessing();
        return {Kind::Failed, {}, failure.code(), failure.message()};
    } catch (const FileSystemError &failure) {
        if (handle)
            handle->stopAccessing();
        return {Kind::Failed, {}, QStringLiteral("file_unreadable"), failure.description()};
    }
}

void ReceiveDestinations::persistDefaultDestination(const QString &bookmark, const QString &displayName)
{
    if (bookmark.isEmpty() || displayName.isEmpty())
        throw ReceiveError(QString::fromLatin1(receive_codes::invalidDestinationMetadata),
                           QStringLiteral("The selected receive folder metadata is invalid."));
    // Path and name go into one update, so there is no step between them at which half a default
    // would be saved and need undoing.
    if (!_settings.update({{QString::fromLatin1(kBookmarkKey), bookmark}, {QString::fromLatin1(kNameKey), displayName}}))
        throw FileSystemError(QStringLiteral("The host settings file could not be written."));
}

void ReceiveDestinations::clearPersistedDefaultDestination()
{
    // An entry without a value is a removal. Failure is logged and not thrown, so the handles are
    // still released afterwards.
    if (!_settings.update({{QString::fromLatin1(kBookmarkKey), std::nullopt}, {QString::fromLatin1(kNameKey), std::nullopt}}))
        qCWarning(lcDestinations).noquote() << QStringLiteral("[Destination:Host] 无法从主机设置中删除默认接收文件夹");
}

void ReceiveDestinations::clearDefaultDestination()
{
    clearPersistedDefaultDestination();
    // A copy, because releaseDestination removes tokens from the set during the loop.
    const QList<QString> tokens(_defaultDestinationTokens.begin(), _defaultDestinationTokens.end());
    for (const QString &token : tokens) {
        try {
            releaseDestination(token);
        } catch (...) {
            // Releasing never stops the others.
        }
    }
}

QString ReceiveDestinations::releaseDestination(const QString &token)
{
    // Done for an unknown token as well, and before the handle leaves the table. A second release
    // of the same token gets this far, finds no handle and answers "already_released".
    _receives.releaseReceivesOf(token);
    const std::shared_ptr<DestinationHandle> handle = _destinationHandles.take(token);
    if (!handle)
        return QStringLiteral("already_released");
    _defaultDestinationTokens.remove(token);
    handle->stopAccessing();
    return QStringLiteral("destination_released");
}

QString ReceiveDestinations::registerDestination(const QString &folderPath)
{
    // Made first, so a failure registers nothing. The token is not put among the default ones, so
    // clearDefaultDestination leaves this folder alone.
    const QString token = _newToken();
    _destinationHandles.insert(token, std::make_shared<DestinationHandle>(DestinationHandle{folderPath, true}));
    return token;
}

void ReceiveDestinations::releaseAll()
{
    // The keys are copied because each release takes its entry out of the table.
    const QList<QString> tokens = _destinationHandles.keys();
    for (const QString &token : tokens)
        releaseDestination(token);
}

std::optional<QString> ReceiveDestinations::destinationFolder(const QString &token) const
{
    const auto found = _destinationHandles.constFind(token);
    // An unknown token and a handle that is no longer available give the same empty answer.
    if (found == _destinationHandles.constEnd() || !(*found)->isAvailable)
        return std::nullopt;
    return (*found)->folderPath;
}

} // namespace wendro::host
