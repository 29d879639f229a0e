/*
 * Platform calls are matched by name in a static table and passed to the object that does the
 * work, with failures returned as maps rather than thrown. Work that ends on a worker takes its
 * result along and answers later. performOperation is split further by kind: the receive service
 * is offered it first, then releaseSource is picked out, and the rest is answered at once. The
 * receive service is optional and built last, so the callbacks wired in the constructor test for
 * it on each use. close() raises one flag, then takes everything down from the pickers to the
 * destinations.
 */
#include "host/platform/linux_transfer_platform.h"
#include "host/platform/host_logging.h"

#include "host/platform/device_identity_key.h"
#include "host/platform/incoming_transfer_attention.h"
#include "host/platform/platform_arguments.h"
#include "host/platform/platform_result.h"
#include "host/platform/resumable_sources.h"
#include "host/platform/source_pickers.h"
#include "host/platform/stable_platform_error.h"

namespace wendro::host {

using channel::ChannelMap;
using channel::ChannelValue;
using channel::MethodCall;
using channel::MethodResult;

namespace {

// Answers `result` with the map `body` returns, or with the failure it throws.
void answer(MethodResult &result, const std::function<ChannelMap()> &body)
{
    // The body finishes before anything is answered, so a throw inside it still leaves the result
    // free to carry the failure map.
    result.success(PlatformResult::guarded(body));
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

// Members are built in the order the header declares them. _random comes first and takes the
// source out of the options, so the objects after it are given the member, not options.random,
// which is already moved from. Without settings in the options, the default settings file is
// opened.
LinuxTransferPlatform::LinuxTransferPlatform(LinuxTransferPlatformOptions options, QObject *parent)
    : QObject(parent), _random(std::move(options.random)),
      _settings(options.settings ? std::move(options.settings) : std::make_shared<HostSettings>()),
      _identity(std::make_unique<DeviceIdentityKey>(options.applicationDataFolder)),
      _activities(std::move(options.activities), options.localePreferencesFile, std::move(options.preferredLanguages)),
      _attention(std::make_unique<IncomingTransferAttention>(std::move(options.attentionTimer), [this] { return _isClosed; })),
      _filePanels(std::make_unique<FilePanelSlot>(std::move(options.presenter))),
      _sources(options.cacheFolder, _random),
      _smokeFixtures(options.temporaryFolder, _sources, _destinations, _random),
      _pickers(std::make_unique<SourcePickers>(_sources, *_filePanels, _random)),
      _resumableSources(std::make_unique<ResumableSources>(
          *_settings, _sources, options.cacheFolder, _random, [this](const QString &transferId, bool deletePartial) {
              // _receiveService is null until the constructor's last statement, and stays null
              // without a factory; the call is then skipped and only the resumable record is dealt
              // with.
              if (_receiveService)
                  _receiveService->discardPartialReceive(transferId, deletePartial);
          }))
{
    // A destination's receives are cleaned up before its handle goes.
    _destinations.setBeforeRelease([this](const QString &token) {
        // This hook also runs for the destinations that close() releases, which is why the receive
        // steps there come before the destination step.
        if (_receiveService)
            _receiveService->cleanUpReceivesOfDestination(token);
    });
    // Kept last because the factory gets this object as its host and may ask at once for settings,
    // destinations or file panels, which must exist by then.
    if (options.receiveServiceFactory)
        _receiveService = options.receiveServiceFactory(*this);
}

LinuxTransferPlatform::~LinuxTransferPlatform()
{
    // Called from the destructor's body, while the members the steps use still exist. After an
    // earlier close() it returns at once.
    close();
}

void LinuxTransferPlatform::setAttentionWindow(AttentionWindow *window)
{
    _attention->setWindow(window);
}

QString LinuxTransferPlatform::newToken() const
{
    return PlatformToken::newToken(_random);
}

void LinuxTransferPlatform::pickSingleFile(MethodResult result)
{
    // The result moves to the pickers along with the duty to answer it, so nothing may be answered
    // here afterwards.
    _pickers->pickSingleFile(std::move(result));
}

void LinuxTransferPlatform::pickFolder(std::int64_t maxBytes, MethodResult result)
{
    _pickers->pickFolder(maxBytes, std::move(result));
}

void LinuxTransferPlatform::handlePlatformCall(const MethodCall &call, MethodResult result)
{
    // takesMap tells whether the call must carry a map. A row without it is run with an empty map,
    // whatever the caller sent.
    struct Row {
        const char *name;
        bool takesMap;
        std::function<void(LinuxTransferPlatform &, const ChannelMap &, MethodResult &)> run;
    };
    // The method table, in the order in which names are compared.
    static const Row rows[] = {
        {"loadDefaultDestination", false,
         [](LinuxTransferPlatform &self, const ChannelMap &, MethodResult &result) {
             // Without a receive service the method is reported as not implemented instead of
             // failed, so the caller can tell an absent feature from an error. The other
             // destination methods make the same test.
             if (!self._receiveService)
                 return result.notImplemented();
             // answer() does not fit here, since its body has to return a map and having no
             // default destination is a valid outcome of its own. The caller gets the
             // destination's map, an empty value when there is none, or a failure map when loading
             // throws.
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
             // The service receives the unanswered result and answers it itself. If it throws
             // before doing so, the catch around row.run answers instead.
             self._receiveService->pickDestinationDirectory(result);
         }},
        {"clearDefaultDestination", false,
         [](LinuxTransferPlatform &self, const ChannelMap &, MethodResult &result) {
             if (!self._receiveService)
                 return result.notImplemented();
             answer(result, [&self] {
                 self._receiveService->clearDefaultDestination();
                 return PlatformResult::success();
             });
         }},
        {"startPresencePlatform", false,
         [](LinuxTransferPlatform &self, const ChannelMap &, MethodResult &result) {
             answer(result, [&self] { return self._activities.startPresencePlatform(); });
         }},
        {"stopPresencePlatform", false,
         [](LinuxTransferPlatform &self, const ChannelMap &, MethodResult &result) {
             answer(result, [&self] { return self._activities.stopPresencePlatform(); });
         }},
        {"setKeepScreenAwake", true,
         [](LinuxTransferPlatform &self, const ChannelMap &arguments, MethodResult &result) {
             answer(result, [&] { return self._activities.setKeepScreenAwake(arguments); });
         }},
        {"requestIncomingTransferAttention", false,
         [](LinuxTransferPlatform &self, const ChannelMap &, MethodResult &result) {
             // Success means the request was handled, not that attention was drawn: request()
             // returns quietly when the user already sees the window or no window is set.
             answer(result, [&self] {
                 self._attention->request();
                 return PlatformResult::success();
             });
         }},
        {"cancelIncomingTransferAttention", false,
         [](LinuxTransferPlatform &self, const ChannelMap &, MethodResult &result) {
             answer(result, [&self] {
                 self._attention->cancel();
                 return PlatformResult::success();
             });
         }},
        {"registerTemporarySource", true,
         [](LinuxTransferPlatform &self, const ChannelMap &arguments, MethodResult &result) {
             answer(result, [&] { return self._sources.registerTemporary(arguments); });
         }},
        {"retainSourceForResume", true,
         [](LinuxTransferPlatform &self, const ChannelMap &arguments, MethodResult &result) {
             // What it refuses is answered at once, below; the record's write answers later.
             self._resumableSources->retain(arguments, result);
         }},
        {"restoreSourceForResume", true,
         [](LinuxTransferPlatform &self, const ChannelMap &arguments, MethodResult &result) {
             answer(result, [&] { return self._resumableSources->restore(arguments); });
         }},
        {"discardResumableTransfer", true,
         [](LinuxTransferPlatform &self, const ChannelMap &arguments, MethodResult &result) {
             // Answered once the receive side has removed the transfer's partial data too.
             self._resumableSources->discard(arguments, self._receiveService ? self._receiveService->afterQueued(result) : result);
         }},
        {"discardStalePartialReceives", true,
         [](LinuxTransferPlatform &self, const ChannelMap &arguments, MethodResult &result) {
             if (!self._receiveService)
                 return result.notImplemented();
             // True means the service has taken the result and will answer it, so this row must
             // leave it alone. False leaves the answer to the lines below.
             if (self._receiveService->answersLater(QStringLiteral("discardStalePartialReceives"), arguments, result))
                 return;
             // Unsupported by a service that does not take it.
             answer(result, []() -> ChannelMap {
                 throw StablePlatformError::invalidInput(QStringLiteral("Unsupported platform operation."));
             });
         }},
        {"openFolderFiles", true,
         [](LinuxTransferPlatform &self, const ChannelMap &arguments, MethodResult &result) {
             answer(result, [&] { return self._sources.openFolderFiles(arguments); });
         }},
        {"performOperation", true,
         [](LinuxTransferPlatform &self, const ChannelMap &arguments, MethodResult &result) {
             // The receive side takes its kinds whole and answers them itself, once its worker
             // has done them.
             const ChannelValue &kind = arguments.value(QStringLiteral("kind"));
             // The string test comes before toString(), so a kind of another type is left to the
             // argument check in performOperation(). As the service is asked before the
             // comparisons below, a kind it accepts never reaches them.
             if (self._receiveService && kind.isString() && self._receiveService->answersLater(kind.toString(), arguments, result))
                 return;
             // A released temporary archive is removed on the sources' worker; the release is
             // answered once it is gone.
             if (kind == ChannelValue(QStringLiteral("releaseSource")))
                 return self.releaseSource(arguments, result);
             // What is left is answered before this call returns, and the exception
             // performOperation() throws for an unknown kind becomes a failure map here.
             answer(result, [&] { return self.performOperation(arguments); });
         }},
        {"createSmokeTransferResources", false,
         [](LinuxTransferPlatform &self, const ChannelMap &, MethodResult &result) {
             answer(result, [&self] { return self._smokeFixtures.create(); });
         }},
        {"verifySmokeTransferResources", true,
         [](LinuxTransferPlatform &self, const ChannelMap &arguments, MethodResult &result) {
             answer(result, [&] { return self._smokeFixtures.verify(arguments); });
         }},
        {"disposeSmokeTransferResources", true,
         [](LinuxTransferPlatform &self, const ChannelMap &arguments, MethodResult &result) {
             answer(result, [&] { return self._smokeFixtures.dispose(arguments); });
         }},
    };

    for (const Row &row : rows) {
        // Names are compared one by one and the first match ends the search, so a second row with
        // the same name would never run.
        if (call.method != QLatin1StringView(row.name))
            continue;
        static const ChannelMap kNoArguments;
        // Checked once for the whole table, so a row that takes a map can read its arguments
        // without testing their type. A call to openFolderFiles with a plain string, for example,
        // is answered with the invalid-input failure and its row is not run.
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
    // Failures leave this method as exceptions, so it has to be called inside answer() or a
    // similar guard. The kind is read first, and further arguments only in the branch that needs
    // them: identitySign asks for bytes, releaseDestination for a token.
    const QString kind = Args::requiredString(arguments, QStringLiteral("kind"));
    auto unsupported = [] { return StablePlatformError::invalidInput(QStringLiteral("Unsupported platform operation.")); };

    if (kind == QStringLiteral("identityPublicKey"))
        return identityPublicKey();
    if (kind == QStringLiteral("identitySign"))
        return identitySign(Args::requiredBytes(arguments, QStringLiteral("bytes")));
    if (kind == QStringLiteral("openSource"))
        return _sources.open(arguments);
    // The receive kinds never come here: the receive side takes them (answersLater), and
    // without one they are unsupported. A destination is released here only without one.
    if (kind == QStringLiteral("releaseDestination"))
        return _destinations.release(Args::requiredString(arguments, QStringLiteral("token")));
    throw unsupported();
}

void LinuxTransferPlatform::releaseSource(const ChannelMap &arguments, MethodResult result)
{
    // The release itself happens now, on this thread, and its outcome is kept as a map, whether
    // success or failure. Only the answer waits for the worker.
    const ChannelMap map = PlatformResult::guarded(
        [&] { return _sources.release(PlatformArguments::requiredString(arguments, QStringLiteral("token"))); });
    // Passing this object as context brings the continuation back to its thread, where results are
    // answered, and ties it to the object's lifetime. The lambda is mutable because answering
    // changes its own copy of the result.
    _sources.remover().afterQueued().then(this, [result, map]() mutable { result.success(map); });
}

// --- identity ------------------------------------------------------------------------------

ChannelMap LinuxTransferPlatform::identityPublicKey()
{
    // Nothing is caught here: an exception from the key reaches a direct caller as it is, and
    // turns into a failure map only on the way through performOperation.
    ChannelMap map = PlatformResult::success();
    map.insert(QStringLiteral("bytes"), _identity->publicKey());
    map.insert(QStringLiteral("identitySource"), PlatformResult::identitySource());
    return map;
}

ChannelMap LinuxTransferPlatform::identitySign(const QByteArray &message)
{
    // The answer has the same shape as the public key's, with the signature under bytes, so a
    // reader has to know which of the two it asked for.
    ChannelMap map = PlatformResult::success();
    map.insert(QStringLiteral("bytes"), _identity->sign(message));
    map.insert(QStringLiteral("identitySource"), PlatformResult::identitySource());
    return map;
}

// --- close ---------------------------------------------------------------------------------

void LinuxTransferPlatform::close()
{
    if (_isClosed)
        return;
    // Set before the first step, so that a close() called from within a step returns at once and
    // an attention request made meanwhile starts nothing, as the attention object reads this flag
    // through its callback.
    _isClosed = true;
    _pickers->close();
    step([this] { _attention->cancel(); });
    step([this] { _activities.stopPresencePlatform(); });
    step([this] { _activities.setKeepScreenAwake(ChannelMap{{QStringLiteral("enabled"), false}}); });
    // Fixtures go before the sources and destinations because they were built on both and still
    // use them while being disposed of. The inner step for each token keeps one failure from
    // skipping the tokens after it.
    step([this] {
        for (const QString &token : _smokeFixtures.cleanupTokens())
            step([&] { _smokeFixtures.dispose(token); });
    });
    // Releasing may leave file removal queued on the remover's worker, so the step ends by
    // blocking until that queue is empty. The wait sits outside the inner steps and is reached
    // even when a release throws.
    step([this] {
        for (const QString &token : _sources.tokens())
            step([&] { _sources.release(token); });
        // Nothing released is left behind in the cache.
        _sources.remover().waitForDone();
    });
    // Comes before the handles are dropped and the destinations released, so the service can still
    // use both while it preserves its folder receives.
    step([this] {
        if (_receiveService)
            _receiveService->preserveFolderReceivesOnClose();
    });
    // A step of its own, so the handles are dropped even when preserving the folder receives has
    // thrown.
    step([this] {
        if (_receiveService)
            _receiveService->dropReceiveHandlesOnClose();
    });
    // Last of the steps, because each release first runs the hook set in the constructor, which
    // calls back into the receive service.
    step([this] {
        for (const QString &token : _destinations.tokens())
            step([&] { _destinations.release(token); });
    });
    // Logged once per object, since repeated calls return at the top, and also when steps failed,
    // as their errors are dropped.
    qCInfo(lcPlatform).noquote() << QStringLiteral("[Platform:Linux] 传输平台已关闭");
}

} // namespace wendro::host
