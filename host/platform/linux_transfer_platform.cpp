#include "host/platform/linux_transfer_platform.h"
#include "host/platform/host_logging.h"

#include "host/platform/device_identity_key.h"
#include "host/platform/incoming_transfer_attention.h"
#include "host/platform/native_localizations.h"
#include "host/platform/platform_arguments.h"
#include "host/platform/platform_result.h"

namespace wendro::host {

using channel::ChannelMap;
using channel::ChannelValue;
using channel::MethodCall;
using channel::MethodResult;

namespace {

QString key(const char *text)
{
    return QString::fromLatin1(text);
}

// One close step: it runs whatever happened before, and its errors are discarded.
void step(const std::function<void()> &body)
{
    try {
        body();
    } catch (...) {
    }
}

} // namespace

LinuxTransferPlatform::LinuxTransferPlatform(LinuxTransferPlatformOptions options, QObject *parent)
    : QObject(parent), _settings(std::move(options.settings)),
      _applicationDataFolder(std::move(options.applicationDataFolder)), _cacheFolder(std::move(options.cacheFolder)),
      _temporaryFolder(std::move(options.temporaryFolder)),
      _localePreferencesFile(std::move(options.localePreferencesFile)),
      _preferredLanguages(std::move(options.preferredLanguages)), _activities(std::move(options.activities)),
      _presenter(std::move(options.presenter)), _random(std::move(options.random))
{
    // One serial worker for folder scans, in the order submitted.
    _folderScanQueue.setMaxThreadCount(1);
    _folderScanQueue.setObjectName(QStringLiteral("wend.transfer.linux.folder-scan"));
    if (!_settings)
        _settings = std::make_shared<HostSettings>();
    if (!_preferredLanguages)
        _preferredLanguages = [] { return QStringList(); };
    _identity = std::make_unique<DeviceIdentityKey>(_applicationDataFolder);
    _attention = std::make_unique<IncomingTransferAttention>(std::move(options.attentionTimer),
                                                             [this] { return _isClosed; });
    if (options.receiveServiceFactory)
        _receiveService = options.receiveServiceFactory(*this);
}

LinuxTransferPlatform::~LinuxTransferPlatform()
{
    close();
    // close asked a running scan to stop: this waits only until its next entry, and its
    // answer is dropped with this object.
    _folderScanQueue.waitForDone();
}

void LinuxTransferPlatform::setAttentionWindow(AttentionWindow *window)
{
    _attention->setWindow(window);
}

QString LinuxTransferPlatform::newToken() const
{
    return PlatformToken::newToken(_random);
}

bool LinuxTransferPlatform::beginPicker(MethodResult &result)
{
    if (_isFilePickerOpen) {
        result.error(QStringLiteral("file_picker_busy"), QStringLiteral("A file picker is already open."));
        return false;
    }
    _isFilePickerOpen = true;
    return true;
}

void LinuxTransferPlatform::answer(MethodResult &result, const std::function<ChannelMap()> &body)
{
    result.success(PlatformResult::guarded(body));
}

void LinuxTransferPlatform::handlePlatformCall(const MethodCall &call, MethodResult result)
{
    struct Row {
        const char *name;
        bool takesMap;
        std::function<void(LinuxTransferPlatform &, const ChannelMap &, MethodResult &)> run;
    };
    // The method table, in the order in which names are compared.
    static const Row rows[] = {
        {"loadDefaultDestination", false,
         [](LinuxTransferPlatform &self, const ChannelMap &, MethodResult &result) {
             if (!self._receiveService)
                 return result.notImplemented();
             try {
                 std::optional<ChannelMap> destination = self._receiveService->loadDefaultDestination();
                 if (destination)
                     result.success(*destination);
                 else
                     result.success(ChannelValue());
             } catch (const std::exception &error) {
                 result.success(PlatformResult::failure(PlatformResult::asHostError(error)));
             }
         }},
        {"pickDestinationDirectory", false,
         [](LinuxTransferPlatform &self, const ChannelMap &, MethodResult &result) {
             if (!self._receiveService)
                 return result.notImplemented();
             self._receiveService->pickDestinationDirectory(result);
         }},
        {"clearDefaultDestination", false,
         [](LinuxTransferPlatform &self, const ChannelMap &, MethodResult &result) {
             if (!self._receiveService)
                 return result.notImplemented();
             self.answer(result, [&self] {
                 self._receiveService->clearDefaultDestination();
                 return PlatformResult::success();
             });
         }},
        {"startPresencePlatform", false,
         [](LinuxTransferPlatform &self, const ChannelMap &, MethodResult &result) {
             self.answer(result, [&self] { return self.startPresencePlatform(); });
         }},
        {"stopPresencePlatform", false,
         [](LinuxTransferPlatform &self, const ChannelMap &, MethodResult &result) {
             self.answer(result, [&self] { return self.stopPresencePlatform(); });
         }},
        {"setKeepScreenAwake", true,
         [](LinuxTransferPlatform &self, const ChannelMap &arguments, MethodResult &result) {
             self.answer(result, [&] { return self.setKeepScreenAwake(arguments); });
         }},
        {"requestIncomingTransferAttention", false,
         [](LinuxTransferPlatform &self, const ChannelMap &, MethodResult &result) {
             self.answer(result, [&self] { return self.requestIncomingTransferAttention(); });
         }},
        {"cancelIncomingTransferAttention", false,
         [](LinuxTransferPlatform &self, const ChannelMap &, MethodResult &result) {
             self.answer(result, [&self] { return self.cancelIncomingTransferAttention(); });
         }},
        {"registerTemporarySource", true,
         [](LinuxTransferPlatform &self, const ChannelMap &arguments, MethodResult &result) {
             self.answer(result, [&] { return self.registerTemporarySource(arguments); });
         }},
        {"retainSourceForResume", true,
         [](LinuxTransferPlatform &self, const ChannelMap &arguments, MethodResult &result) {
             // What it refuses is answered at once, below; the record's write answers later.
             self.retainSourceForResume(arguments, result);
         }},
        {"restoreSourceForResume", true,
         [](LinuxTransferPlatform &self, const ChannelMap &arguments, MethodResult &result) {
             self.answer(result, [&] { return self.restoreSourceForResume(arguments); });
         }},
        {"discardResumableTransfer", true,
         [](LinuxTransferPlatform &self, const ChannelMap &arguments, MethodResult &result) {
             // Answered once the receive side has removed the transfer's partial data too.
             self.discardResumableTransfer(arguments, self._receiveService ? self._receiveService->afterQueued(result) : result);
         }},
        {"discardStalePartialReceives", true,
         [](LinuxTransferPlatform &self, const ChannelMap &arguments, MethodResult &result) {
             if (!self._receiveService)
                 return result.notImplemented();
             if (self._receiveService->answersLater(QStringLiteral("discardStalePartialReceives"), arguments, result))
                 return;
             self.answer(result, [&] { return self._receiveService->discardStalePartialReceives(arguments); });
         }},
        {"openFolderFiles", true,
         [](LinuxTransferPlatform &self, const ChannelMap &arguments, MethodResult &result) {
             self.answer(result, [&] { return self.openFolderFiles(arguments); });
         }},
        {"performOperation", true,
         [](LinuxTransferPlatform &self, const ChannelMap &arguments, MethodResult &result) {
             // The receive side answers its kinds itself, once its worker has done them.
             const ChannelValue &kind = arguments.value(key("kind"));
             if (self._receiveService && kind.isString() && self._receiveService->answersLater(kind.toString(), arguments, result))
                 return;
             self.answer(result, [&] { return self.performOperation(arguments); });
         }},
        {"createSmokeTransferResources", false,
         [](LinuxTransferPlatform &self, const ChannelMap &, MethodResult &result) {
             self.answer(result, [&self] { return self.createSmokeTransferResources(); });
         }},
        {"verifySmokeTransferResources", true,
         [](LinuxTransferPlatform &self, const ChannelMap &arguments, MethodResult &result) {
             self.answer(result, [&] { return self.verifySmokeTransferResources(arguments); });
         }},
        {"disposeSmokeTransferResources", true,
         [](LinuxTransferPlatform &self, const ChannelMap &arguments, MethodResult &result) {
             self.answer(result, [&] { return self.disposeSmokeTransferResources(arguments); });
         }},
    };

    for (const Row &row : rows) {
        if (call.method != QLatin1StringView(row.name))
            continue;
        static const ChannelMap kNoArguments;
        if (row.takesMap && !call.arguments.isMap()) {
            answer(result, [] {
                return PlatformResult::failure(
                    StablePlatformError::invalidInput(QStringLiteral("Platform operation arguments are missing.")));
            });
            return;
        }
        // Nothing may escape into the event loop: a method that throws before it answered is
        // answered with its failure map (a later answer is ignored by the result).
        try {
            row.run(*this, row.takesMap ? call.arguments.toMap() : kNoArguments, result);
        } catch (const std::exception &error) {
            result.success(PlatformResult::failure(PlatformResult::asHostError(error)));
        } catch (...) {
            result.success(PlatformResult::failure(StablePlatformError::internal(QStringLiteral("An unknown error occurred."))));
        }
        return;
    }
    result.notImplemented();
}

ChannelMap LinuxTransferPlatform::performOperation(const ChannelMap &arguments)
{
    using Args = PlatformArguments;
    const QString kind = Args::requiredString(arguments, key("kind"));
    PlatformReceiveService *receive = _receiveService.get();
    auto unsupported = [] {
        return StablePlatformError::invalidInput(QStringLiteral("Unsupported platform operation."));
    };
    auto needReceive = [&]() -> PlatformReceiveService & {
        if (!receive)
            throw unsupported();
        return *receive;
    };

    if (kind == QStringLiteral("identityPublicKey"))
        return identityPublicKey();
    if (kind == QStringLiteral("identitySign"))
        return identitySign(Args::requiredBytes(arguments, key("bytes")));
    if (kind == QStringLiteral("openSource"))
        return openSource(arguments);
    if (kind == QStringLiteral("beginReceiveFolder"))
        return needReceive().beginReceiveFolder(arguments);
    if (kind == QStringLiteral("prepareReceive"))
        return needReceive().prepareReceive(arguments);
    if (kind == QStringLiteral("commitReceive"))
        return needReceive().commitReceive(arguments);
    if (kind == QStringLiteral("cleanupReceive")) {
        const QString commitToken = Args::requiredString(arguments, key("commitToken"));
        const bool preservePartial = Args::optionalBool(arguments, key("preservePartial"), false);
        return needReceive().cleanupReceive(commitToken, preservePartial);
    }
    if (kind == QStringLiteral("finishReceiveFolder"))
        return needReceive().finishReceiveFolder(arguments);
    if (kind == QStringLiteral("cleanupReceiveFolder")) {
        const QString token = Args::requiredString(arguments, key("token"));
        const bool preservePartial = Args::optionalBool(arguments, key("preservePartial"), false);
        return needReceive().cleanupReceiveFolder(token, preservePartial);
    }
    if (kind == QStringLiteral("completeReceiveFolder"))
        return needReceive().completeReceiveFolder(Args::requiredString(arguments, key("token")));
    if (kind == QStringLiteral("releaseSource"))
        return releaseSource(Args::requiredString(arguments, key("token")));
    if (kind == QStringLiteral("releaseDestination"))
        return releaseDestination(Args::requiredString(arguments, key("token")));
    throw unsupported();
}

ChannelMap LinuxTransferPlatform::releaseDestination(const QString &token)
{
    if (_receiveService)
        _receiveService->cleanUpReceivesOfDestination(token);
    ChannelMap map = PlatformResult::success();
    auto it = _tables.destinationHandles.find(token);
    if (it == _tables.destinationHandles.end()) {
        map.insert(key("cleanupResult"), QStringLiteral("already_released"));
        return map;
    }
    ScopedURLHandlePtr handle = it->second;
    _tables.destinationHandles.erase(it);
    _tables.defaultDestinationTokens.remove(token);
    handle->stopAccessing();
    map.insert(key("cleanupResult"), QStringLiteral("destination_released"));
    return map;
}

// --- identity ------------------------------------------------------------------------------

ChannelMap LinuxTransferPlatform::identityPublicKey()
{
    ChannelMap map = PlatformResult::success();
    map.insert(key("bytes"), _identity->publicKey());
    map.insert(key("identitySource"), PlatformResult::identitySource());
    return map;
}

ChannelMap LinuxTransferPlatform::identitySign(const QByteArray &message)
{
    ChannelMap map = PlatformResult::success();
    map.insert(key("bytes"), _identity->sign(message));
    map.insert(key("identitySource"), PlatformResult::identitySource());
    return map;
}

// --- activities ----------------------------------------------------------------------------

ChannelMap LinuxTransferPlatform::startPresencePlatform()
{
    if (_isPresencePlatformStarted) {
        qCInfo(lcPlatform).noquote() << QStringLiteral("[Presence:Linux] 局域网发现平台已启动，忽略重复请求");
        return PlatformResult::success();
    }
    // The network rights are always granted on Linux.
    const QString language = NativeLocalizations::languageCode(_localePreferencesFile, _preferredLanguages());
    const QString reason = NativeLocalizations::string(QStringLiteral("activity.presence"), language);
    if (_activities)
        _presenceActivity = _activities->begin(ActivityKind::Presence, reason);
    _isPresencePlatformStarted = true;
    qCInfo(lcPlatform).noquote() << QStringLiteral("[Presence:Linux] 局域网发现平台启动完成，已启用后台活动保护");
    return PlatformResult::success();
}

ChannelMap LinuxTransferPlatform::stopPresencePlatform()
{
    if (_presenceActivity) {
        if (_activities)
            _activities->end(*_presenceActivity);
        _presenceActivity.reset();
    }
    _isPresencePlatformStarted = false;
    qCInfo(lcPlatform).noquote() << QStringLiteral("[Presence:Linux] 局域网发现平台已停止，已释放后台活动保护");
    return PlatformResult::success();
}

ChannelMap LinuxTransferPlatform::setKeepScreenAwake(const ChannelMap &arguments)
{
    const ChannelValue &enabled = arguments.value(key("enabled"));
    if (!enabled.isBool())
        throw StablePlatformError::invalidInput(QStringLiteral("Screen awake state is missing."));
    if (enabled.toBool()) {
        if (!_screenAwakeActivity) {
            const QString language = NativeLocalizations::languageCode(_localePreferencesFile, _preferredLanguages());
            const QString reason = NativeLocalizations::string(QStringLiteral("activity.transfer"), language);
            _screenAwakeActivity = _activities ? _activities->begin(ActivityKind::ScreenAwake, reason) : 0;
        }
    } else if (_screenAwakeActivity) {
        if (_activities)
            _activities->end(*_screenAwakeActivity);
        _screenAwakeActivity.reset();
    }
    return PlatformResult::success();
}

// --- attention -----------------------------------------------------------------------------

ChannelMap LinuxTransferPlatform::requestIncomingTransferAttention()
{
    _attention->request();
    return PlatformResult::success();
}

ChannelMap LinuxTransferPlatform::cancelIncomingTransferAttention()
{
    _attention->cancel();
    return PlatformResult::success();
}

// --- close ---------------------------------------------------------------------------------

void LinuxTransferPlatform::close()
{
    if (_isClosed)
        return;
    _isClosed = true;
    _folderScanStop.request_stop();
    step([this] { _attention->cancel(); });
    step([this] { stopPresencePlatform(); });
    step([this] { setKeepScreenAwake(ChannelMap{{key("enabled"), false}}); });
    step([this] {
        QStringList tokens;
        for (const auto &entry : _smokeResources)
            tokens.append(entry.first);
        for (const QString &token : tokens)
            step([&] { disposeSmoke(token); });
    });
    step([this] {
        QStringList tokens;
        for (const auto &entry : _tables.sourceHandles)
            tokens.append(entry.first);
        for (const QString &token : tokens)
            step([&] { releaseSource(token); });
    });
    step([this] {
        if (_receiveService)
            _receiveService->preserveFolderReceivesOnClose();
    });
    step([this] {
        if (_receiveService)
            _receiveService->dropReceiveHandlesOnClose();
    });
    step([this] {
        QStringList tokens;
        for (const auto &entry : _tables.destinationHandles)
            tokens.append(entry.first);
        for (const QString &token : tokens)
            step([&] { releaseDestination(token); });
    });
    qCInfo(lcPlatform).noquote() << QStringLiteral("[Platform:Linux] 传输平台已关闭");
}

} // namespace wendro::host
