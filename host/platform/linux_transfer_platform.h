#pragma once

// The one host object behind both native channels. It holds every file-system item the
// application library or the engine may touch behind an opaque token, dispatches the platform
// channel's methods and performOperation kinds, and closes in a fixed order when the main
// window goes away. Everything runs on the main thread; only the folder picker's scan runs on
// one serial worker and hands its result back, and the receive service does its file work on a
// worker of its own.
#include "channel/channel_value.h"
#include "channel/method_channel.h"
#include "host/platform/attention_window.h"
#include "host/platform/folder_scan.h"
#include "host/platform/file_panel_presenter.h"
#include "host/platform/host_settings.h"
#include "host/platform/platform_receive_service.h"
#include "host/platform/platform_token.h"
#include "host/platform/scoped_url_handle.h"
#include "host/platform/stable_platform_error.h"
#include "host/platform/system_activities.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QThreadPool>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <sys/stat.h>

namespace wendro::host {

class DeviceIdentityKey;
class IncomingTransferAttention;
struct FolderScanResult;
class FolderMembers;
class LinuxTransferPlatform;

// The handle tables the platform owns. A token names exactly one entry.
struct PlatformTables {
    std::map<QString, ScopedURLHandlePtr> sourceHandles;
    // Source token of a folder source to the relative paths of its regular files.
    std::map<QString, QSet<QString>> folderSourceFiles;
    // Source token of a folder source to its open folder, made when the folder was scanned (or
    // at the first openSource of a source registered without a scan).
    std::map<QString, std::shared_ptr<FolderMembers>> folderMembers;
    std::map<QString, ScopedURLHandlePtr> destinationHandles;
    QSet<QString> defaultDestinationTokens;
};

// One self-test fixture.
struct SmokeResources {
    QString sourceToken;
    QString destinationToken;
    QString rootURL;
    QString destinationURL;
    QString fileName;
    std::int64_t sizeBytes = 0;
};

struct LinuxTransferPlatformOptions {
    // The host's settings file (default destination, resumable sources).
    std::shared_ptr<HostSettings> settings;
    // The application data folder; the identity key lives below it.
    QString applicationDataFolder;
    // The cache folder; temporary sources must lie strictly inside it.
    QString cacheFolder;
    // Where self-test fixtures are made.
    QString temporaryFolder;
    // The application library's preferences file, read for the language choice.
    QString localePreferencesFile;
    // The system's preferred languages, most preferred first.
    std::function<QStringList()> preferredLanguages;
    std::unique_ptr<SystemActivities> activities;
    std::unique_ptr<FilePanelPresenter> presenter;
    std::unique_ptr<AttentionTimer> attentionTimer;
    PlatformToken::RandomSource random = PlatformToken::systemRandom;
    // Builds the receive service once the platform exists; none leaves the receive methods
    // unimplemented and the receive kinds unsupported.
    std::function<std::unique_ptr<PlatformReceiveService>(LinuxTransferPlatform &)> receiveServiceFactory;
};

class LinuxTransferPlatform : public QObject {
    Q_OBJECT

public:
    explicit LinuxTransferPlatform(LinuxTransferPlatformOptions options, QObject *parent = nullptr);
    ~LinuxTransferPlatform() override;

    // The production options: standard folders, D-Bus activities, dialog panels, real timer;
    // the language preference is read from the application's preferences file.
    static LinuxTransferPlatformOptions productionOptions(QString localePreferencesFile);

    // wend.transfer/platform: answers every call exactly once (some later, from a panel).
    void handlePlatformCall(const channel::MethodCall &call, channel::MethodResult result);

    // wend.transfer/file_picker.
    void pickSingleFile(channel::MethodResult result);
    void pickFolder(std::int64_t maxBytes, channel::MethodResult result);

    // The nine close steps; runs once, never fails.
    void close();
    bool isClosed() const { return _isClosed; }

    // The main window, once it exists; attention needs it. Not owned.
    void setAttentionWindow(AttentionWindow *window);

    // --- shared with the receive service -------------------------------------------------
    QString newToken() const;
    PlatformTables &tables() { return _tables; }
    HostSettings &settings() { return *_settings; }
    FilePanelPresenter &presenter() { return *_presenter; }
    // The picker slot shared by every panel: false (after answering "file_picker_busy") when a
    // panel is open, else marks it open.
    bool beginPicker(channel::MethodResult &result);
    bool isFilePickerOpen() const { return _isFilePickerOpen; }
    void setFilePickerOpen(bool open) { _isFilePickerOpen = open; }
    // releaseDestination: the receive service's cleanup of the destination's receives, then
    // the handle removed and stopped. "destination_released" or "already_released".
    channel::ChannelMap releaseDestination(const QString &token);
    PlatformReceiveService *receiveService() const { return _receiveService.get(); }

    // --- methods and operations (each returns its map or throws StablePlatformError) ------
    channel::ChannelMap performOperation(const channel::ChannelMap &arguments);
    channel::ChannelMap startPresencePlatform();
    channel::ChannelMap stopPresencePlatform();
    channel::ChannelMap setKeepScreenAwake(const channel::ChannelMap &arguments);
    channel::ChannelMap requestIncomingTransferAttention();
    channel::ChannelMap cancelIncomingTransferAttention();
    channel::ChannelMap identityPublicKey();
    channel::ChannelMap identitySign(const QByteArray &message);
    channel::ChannelMap openSource(const channel::ChannelMap &arguments);
    // openSource for the files `relativePaths` of the folder source `token`, in their order,
    // stopping after the first failure: `files`, one answer map each as openSource answers it,
    // a checked file's with its device, inode, sizeBytes, modifiedNanoseconds and
    // changedNanoseconds as fstat saw them.
    channel::ChannelMap openFolderFiles(const channel::ChannelMap &arguments);
    channel::ChannelMap releaseSource(const QString &token);
    channel::ChannelMap registerTemporarySource(const channel::ChannelMap &arguments);
    // Answers once the record is written.
    void retainSourceForResume(const channel::ChannelMap &arguments, channel::MethodResult result);
    channel::ChannelMap restoreSourceForResume(const channel::ChannelMap &arguments);
    // Answers once the record is gone from the file.
    void discardResumableTransfer(const channel::ChannelMap &arguments, channel::MethodResult result);
    channel::ChannelMap createSmokeTransferResources();
    channel::ChannelMap verifySmokeTransferResources(const channel::ChannelMap &arguments);
    channel::ChannelMap disposeSmokeTransferResources(const channel::ChannelMap &arguments);

    // Read-only views for inspection.
    bool isPresencePlatformStarted() const { return _isPresencePlatformStarted; }
    bool holdsScreenAwakeActivity() const { return _screenAwakeActivity.has_value(); }
    const std::map<QString, SmokeResources> &smokeResources() const { return _smokeResources; }
    IncomingTransferAttention &attention() { return *_attention; }
    const QString &cacheFolder() const { return _cacheFolder; }

private:
    void answer(channel::MethodResult &result, const std::function<channel::ChannelMap()> &body);
    // openSource of one item; a checked folder file's fstat goes to `checked` when given. With
    // `folderChecked` the folder's path was checked for an earlier item of the same call; the
    // folder a checked file was found in goes to `checkedFolder` when given.
    channel::ChannelMap openSourceItem(const QString &token, const std::optional<QString> &relativePath,
                                       struct stat *checked, bool folderChecked = false,
                                       FolderIdentity *checkedFolder = nullptr);
    channel::ChannelMap disposeSmoke(const QString &cleanupToken);
    void finishFolderPick(QString token, ScopedURLHandlePtr handle, QSet<QString> files, FolderIdentity root,
                          channel::ChannelMap map,
                          std::int64_t submittedMs, channel::MethodResult result);
    void failFolderPick(std::optional<StablePlatformError> error, channel::MethodResult result);

    std::shared_ptr<HostSettings> _settings;
    QThreadPool _folderScanQueue;
    // Requested by close: a running scan stops at its next entry.
    std::stop_source _folderScanStop;
    bool _isClosed = false;
    bool _isFilePickerOpen = false;
    bool _isPresencePlatformStarted = false;
    std::optional<std::uint64_t> _presenceActivity;
    std::optional<std::uint64_t> _screenAwakeActivity;
    PlatformTables _tables;
    std::map<QString, SmokeResources> _smokeResources;

    QString _applicationDataFolder;
    QString _cacheFolder;
    QString _temporaryFolder;
    QString _localePreferencesFile;
    std::function<QStringList()> _preferredLanguages;
    std::unique_ptr<SystemActivities> _activities;
    std::unique_ptr<FilePanelPresenter> _presenter;
    PlatformToken::RandomSource _random;
    std::unique_ptr<DeviceIdentityKey> _identity;
    std::unique_ptr<IncomingTransferAttention> _attention;
    std::unique_ptr<PlatformReceiveService> _receiveService;
};

} // namespace wendro::host
