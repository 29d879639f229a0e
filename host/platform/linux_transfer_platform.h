#pragma once

// The one host object behind both native channels. It owns the objects that hold every
// file-system item the application library or the engine may touch behind an opaque token,
// dispatches the platform channel's methods and performOperation kinds and the file-picker
// channel's picks to them, and closes them in a fixed order when the main window goes away.
// Everything runs on the main thread; only the folder picker's scan runs on one serial worker
// and hands its result back, and the receive service does its file work on a worker of its own.
#include "channel/channel_value.h"
#include "channel/method_channel.h"
#include "host/platform/activity_holds.h"
#include "host/platform/attention_window.h"
#include "host/platform/destination_handles.h"
#include "host/platform/file_panel_presenter.h"
#include "host/platform/file_panel_slot.h"
#include "host/platform/host_settings.h"
#include "host/platform/platform_receive_service.h"
#include "host/platform/platform_token.h"
#include "host/platform/receive_service_host.h"
#include "host/platform/smoke_transfer_fixtures.h"
#include "host/platform/source_handles.h"
#include "host/platform/system_activities.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>

namespace wendro::host {

class DeviceIdentityKey;
class IncomingTransferAttention;
class ResumableSources;
class SourcePickers;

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
    std::function<std::unique_ptr<PlatformReceiveService>(ReceiveServiceHost &)> receiveServiceFactory;
};

class LinuxTransferPlatform : public QObject, public ReceiveServiceHost {
    Q_OBJECT

public:
    explicit LinuxTransferPlatform(LinuxTransferPlatformOptions options, QObject *parent = nullptr);
    ~LinuxTransferPlatform() override;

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

    // The identity operations' answers: the device's public key, or its signature of `message`.
    channel::ChannelMap identityPublicKey();
    channel::ChannelMap identitySign(const QByteArray &message);

    // What the receive service reaches.
    QString newToken() const override;
    HostSettings &settings() override { return *_settings; }
    DestinationHandles &destinations() override { return _destinations; }
    FilePanelSlot &filePanels() override { return *_filePanels; }

    // The objects behind the tokens and the activities, for inspection.
    SourceHandles &sources() { return _sources; }
    const SmokeTransferFixtures &smokeFixtures() const { return _smokeFixtures; }
    const ActivityHolds &activities() const { return _activities; }
    IncomingTransferAttention &attention() { return *_attention; }

private:
    channel::ChannelMap performOperation(const channel::ChannelMap &arguments);
    void releaseSource(const channel::ChannelMap &arguments, channel::MethodResult result);

    // Declared in the order they are built: each object below reaches only those above it.
    PlatformToken::RandomSource _random;
    std::shared_ptr<HostSettings> _settings;
    bool _isClosed = false;
    std::unique_ptr<DeviceIdentityKey> _identity;
    ActivityHolds _activities;
    std::unique_ptr<IncomingTransferAttention> _attention;
    std::unique_ptr<FilePanelSlot> _filePanels;
    SourceHandles _sources;
    DestinationHandles _destinations;
    SmokeTransferFixtures _smokeFixtures;
    std::unique_ptr<SourcePickers> _pickers;
    std::unique_ptr<ResumableSources> _resumableSources;
    std::unique_ptr<PlatformReceiveService> _receiveService;
};

} // namespace wendro::host
