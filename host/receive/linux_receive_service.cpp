/*
 * Answers receive calls in two halves: the calling thread reads destinations, settings and tokens,
 * and a serial queue then does the file work. A call enters through answersLater, becomes a typed
 * request, and take either queues the closure built by a work overload or hands it to
 * releaseDestination or discardStale. Results and failures both travel through the queue, so
 * replies keep the order of the calls. What was read for a prepare or begin reaches _receives
 * through _resolved, which the closure sets just before it calls in. The remaining methods save,
 * load, pick and clear the default receive folder and register its handle with the platform's
 * destinations.
 */
#include "host/receive/linux_receive_service.h"
#include "host/receive/receive_logging.h"

#include "host/platform/destination_handles.h"
#include "host/platform/file_panel_slot.h"
#include "host/platform/host_settings.h"
#include "host/platform/platform_result.h"
#include "host/receive/receive_error.h"

#include "channel/message_codec.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <type_traits>

namespace wendro::host {

using channel::ChannelMap;
using channel::ChannelValue;
using channel::MethodResult;

namespace {

QString key(const char *text)
{
    return QString::fromLatin1(text);
}

// The canonical form of an existing path, or the error number.
std::pair<QString, int> canonicalPath(const QString &path)
{
    const QByteArray encoded = QFile::encodeName(path);
    // With a null buffer realpath allocates the result itself, so it has to be given back with
    // free. It resolves links and fails when a component is missing, for example with ENOENT for a
    // deleted folder.
    char *resolved = ::realpath(encoded.constData(), nullptr);
    if (!resolved)
        return {QString(), errno};
    // Decoded into its own string before the buffer is freed.
    const QString result = QFile::decodeName(resolved);
    ::free(resolved);
    return {result, 0};
}

// A saved default is usable when it is still the same real folder (not moved, not replaced by
// a link) and this process may create entries in it.
bool isUsableReceiveFolder(const QString &path)
{
    // A saved "/home/u/In" that has become a link to "/mnt/In" resolves to "/mnt/In", differs from
    // the saved text and is refused. The comparison is exact, so the saved path must already be
    // canonical.
    const auto [canonical, error] = canonicalPath(path);
    if (error != 0 || canonical != path)
        return false;
    struct stat info {};
    const QByteArray encoded = QFile::encodeName(path);
    // The path can be unchanged and yet name a plain file by now, which the comparison above would
    // not notice.
    if (::stat(encoded.constData(), &info) != 0 || !S_ISDIR(info.st_mode))
        return false;
    // Creating an entry in a directory takes both write and search permission. Read permission is
    // not asked for.
    return ::access(encoded.constData(), W_OK | X_OK) == 0;
}

// `committedPath` is where the file or folder now lies; its name may carry a number that kept
// an existing entry in place ("report (1).pdf"), and the engine tells the receiving user that.
ChannelMap committedAnswer(const QString &committedPath)
{
    // The flags are constants. Callers pass the path straight from the commit or finish call, so
    // when that throws, this function is not entered and no success map is built.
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

// Runs one receive operation (or reads its arguments); a refusal is logged with its code
// before it is answered.
template<typename Body>
auto logRefusal(const char *kind, Body &&body) -> decltype(body())
{
    // Logging does not change the outcome: the bare throw passes on the original exception with
    // its type, so outer handlers still see the same error. Something thrown that is not a
    // std::exception passes through unlogged.
    try {
        return body();
    } catch (const std::exception &error) {
        const StablePlatformError refusal = PlatformResult::asHostError(error);
        qCWarning(lcReceive).noquote()
            << QStringLiteral("[Receive:Host] 接收操作被拒绝 kind=%1 code=%2").arg(QLatin1StringView(kind), refusal.code());
        throw;
    }
}

// For cleanup and completion the word comes from _receives; for the stale sweep it is fixed.
ChannelMap cleanupAnswer(const QString &result)
{
    ChannelMap map = PlatformResult::success();
    map.insert(key("cleanupResult"), result);
    return map;
}

} // namespace

// _receives gets two callbacks into this object instead of the platform itself, so its file work
// needs no access to main-thread tables. It is constructed before _partials, which is handed a
// reference to it.
LinuxReceiveService::LinuxReceiveService(ReceiveServiceHost &platform, std::shared_ptr<ReceiveFileSystem> fileSystem)
    : _platform(platform),
      _receives(
          // Only ever called on the worker, for the call it runs: what the main thread read.
          [this](const QString &token) {
              // Commit, cleanup and finish steps leave _resolved as an earlier call set it, so the
              // token is compared first. Another token gets no folder rather than the folder of an
              // earlier call.
              return token == _resolved.destinationToken ? _resolved.receiveFolder : std::nullopt;
          },
          [this]() -> QString {
              // A failure to make the token was caught on the main thread and is thrown here,
              // inside the receive that asks for it, so it is reported like that receive's other
              // failures.
              if (const auto *failure = std::get_if<std::exception_ptr>(&_resolved.commitToken))
                  std::rethrow_exception(*failure);
              return std::get<QString>(_resolved.commitToken);
          },
          std::move(fileSystem)),
      _partials(platform.settings(), _receives), _queue(std::make_shared<ReceiveQueue>())
{
}

std::optional<QString> LinuxReceiveService::receiveFolderOf(const QString &destinationToken) const
{
    return _platform.destinations().availableFolder(destinationToken);
}

// --- receive operations ---------------------------------------------------------------------

void LinuxReceiveService::queue(const char *kind, MethodResult &result, const std::function<Work()> &prepare)
{
    // Filled by prepare on the calling thread, before anything is queued. The map returned to
    // logRefusal is discarded; the step itself leaves through this variable.
    Work work;
    try {
        logRefusal(kind, [&] {
            work = prepare();
            return ChannelMap();
        });
    } catch (...) {
        // Prepare has already been logged as refused, so its failure only needs its place in the
        // queue.
        answerInTurn(result, std::current_exception());
        return;
    }
    // The refusal log sits inside guarded: the other way round, guarded would already have turned
    // the exception into a map and nothing would be left to log. The closure keeps kind as a bare
    // pointer, so the text must outlive the queued step.
    _queue->run<ChannelMap>([kind, work] { return PlatformResult::guarded([&] { return logRefusal(kind, work); }); },
                            [result](ChannelMap map) mutable { result.success(std::move(map)); });
}

void LinuxReceiveService::answerInTurn(MethodResult &result, std::exception_ptr failure)
{
    // The exception becomes an answer map at once, on this thread. It is then delivered through
    // success, as the failures of queued steps are, so the caller reads the refusal from the map.
    const ChannelMap map = PlatformResult::guarded([&]() -> ChannelMap { std::rethrow_exception(failure); });
    // The worker step is empty and merely holds a place. If a commit is queued and the next call
    // has bad arguments, the refusal is still delivered after the commit's answer.
    _queue->post([] {}, [result, map]() mutable { result.success(map); });
}

bool LinuxReceiveService::answersLater(const QString &name, const ChannelMap &arguments, MethodResult &result)
{
    // An unknown name returns false with result untouched, leaving the answer to the caller. From
    // here on the method returns true, and result is answered through the queue, even when the
    // arguments cannot be read.
    const ReceiveCall *call = ReceiveRequests::call(name);
    if (!call)
        return false;
    ReceiveRequest request;
    try {
        if (call->logsRefusedArguments)
            request = logRefusal(call->name, [&] { return call->read(arguments); });
        else
            request = call->read(arguments);
    } catch (...) {
        // Arguments that cannot be read take their turn too, so this refusal does not overtake
        // calls made earlier.
        answerInTurn(result, std::current_exception());
        return true;
    }
    take(call->name, request, result);
    return true;
}

void LinuxReceiveService::take(const char *kind, const ReceiveRequest &request, MethodResult &result)
{
    // The lambda handed to queue refers to the request by reference. That holds because queue
    // calls it before returning, and the work closures it makes copy the request.
    std::visit(
        [&](const auto &typed) {
            using Request = std::decay_t<decltype(typed)>;
            // The choice has to be made at compile time: there is no work overload for these two
            // request types, so the last branch would not compile for them.
            if constexpr (std::is_same_v<Request, ReleaseDestinationRequest>)
                releaseDestination(typed, result);
            else if constexpr (std::is_same_v<Request, DiscardStalePartialReceivesRequest>)
                discardStale(typed, result);
            else
                queue(kind, result, [&] { return work(typed); });
        },
        request);
}

// Everything before the return runs on the main thread as queue's prepare step; the returned
// closure runs on the worker. Without an available folder nothing is recorded, but the call is
// still queued, and the receive is told that its token has no folder.
LinuxReceiveService::Work LinuxReceiveService::work(const PrepareReceiveRequest &request)
{
    const std::optional<QString> folder = receiveFolderOf(request.token);
    // Where a single file's partial data will lie, recorded before anything is on disk so that
    // it can be found again whatever happens next. A folder's member lies in the folder's
    // staging folder, recorded when the folder began.
    if (request.transferId && !request.relativePath && folder)
        _partials.noteReceive(*request.transferId, *folder, request.fileId);
    // The commit token is made here, where the platform's random source lives; the receive
    // asks for it (and meets its failure) at the same step as before.
    Resolved resolved{request.token, folder, QString()};
    try {
        resolved.commitToken = _platform.newToken();
    } catch (...) {
        // Kept instead of thrown, because throwing here would end the call before prepareReceive
        // has made its own checks.
        resolved.commitToken = std::current_exception();
    }
    return [this, request, resolved] {
        // Set on the worker, not when the closure is made: several prepares may be waiting, and
        // each must see its own values. As steps run one at a time, no other step can replace them
        // before prepareReceive returns.
        _resolved = resolved;
        const ReceiveService::Prepared prepared = _receives.prepareReceive(request);
        ChannelMap map = PlatformResult::success();
        map.insert(key("path"), prepared.path);
        map.insert(key("commitToken"), prepared.commitToken);
        map.insert(key("commitProfile"), PlatformResult::commitProfile());
        map.insert(key("platformHandleType"), PlatformResult::platformHandleType());
        return map;
    };
}

LinuxReceiveService::Work LinuxReceiveService::work(const CommitReceiveRequest &request)
{
    // Captures the request by value, since the caller's copy is gone by the time the worker gets
    // here. Nothing from the main thread is needed, so _resolved is left alone.
    return [this, request] { return committedAnswer(_receives.commitReceive(request)); };
}

LinuxReceiveService::Work LinuxReceiveService::work(const CleanupReceiveRequest &request)
{
    return [this, request] { return cleanupAnswer(_receives.cleanupReceive(request.commitToken, request.preservePartial)); };
}

LinuxReceiveService::Work LinuxReceiveService::work(const BeginReceiveFolderRequest &request)
{
    // The folder is looked up now and travels with the closure, so a destination released while
    // the step waits does not change what the step sees.
    const std::optional<QString> folder = receiveFolderOf(request.token);
    if (folder)
        _partials.noteReceive(request.transferId, *folder, std::nullopt);
    // A folder begin makes no commit token, so newToken is not called and just the folder matters
    // here.
    const Resolved resolved{request.token, folder, QString()};
    return [this, request, resolved] {
        _resolved = resolved;
        // Gives back no path or token of its own: the caller goes on using the token it sent,
        // which finish, cleanup and complete take as well.
        _receives.beginReceiveFolder(request);
        ChannelMap map = PlatformResult::success();
        map.insert(key("commitProfile"), PlatformResult::commitProfile());
        map.insert(key("platformHandleType"), PlatformResult::platformHandleType());
        return map;
    };
}

LinuxReceiveService::Work LinuxReceiveService::work(const FinishReceiveFolderRequest &request)
{
    // The path returned by finishReceiveFolder is where the folder now lies and goes into the
    // answer as it is.
    return [this, request] { return committedAnswer(_receives.finishReceiveFolder(request.token)); };
}

LinuxReceiveService::Work LinuxReceiveService::work(const CleanupReceiveFolderRequest &request)
{
    return [this, request] { return cleanupAnswer(_receives.cleanupReceiveFolder(request.token, request.preservePartial)); };
}

LinuxReceiveService::Work LinuxReceiveService::work(const CompleteReceiveFolderRequest &request)
{
    return [this, request] { return cleanupAnswer(_receives.completeReceiveFolder(request.token)); };
}

void LinuxReceiveService::releaseDestination(const ReleaseDestinationRequest &request, MethodResult &result)
{
    // The platform lets go of the handle here; its receives are let go of on the worker
    // (cleanUpReceivesOfDestination), and the answer waits for that.
    ChannelMap map = PlatformResult::guarded([&] { return _platform.destinations().release(request.token); });
    // Posted after release has returned, so a clean-up queued during the release stands ahead of
    // this reply. The map already holds the outcome, be it success or failure.
    _queue->post([] {}, [result, map = std::move(map)]() mutable { result.success(map); });
}

void LinuxReceiveService::cleanUpReceivesOfDestination(const QString &destinationToken)
{
    // Queued because the receive tables belong to the worker. Steps queued earlier, such as a
    // commit into the same destination, are finished first.
    _queue->post([this, destinationToken] { _receives.releaseReceivesOf(destinationToken); });
}

void LinuxReceiveService::discardPartialReceive(const QString &transferId, bool deletePartial)
{
    // Planning and forgetting happen on this thread and the deletion on the worker, so the plan is
    // copied into the step. Without a folder in the plan the worker has nothing to do, and the
    // record is dropped at once.
    const ReceivePartials::Discard plan = _partials.planDiscard(transferId, deletePartial);
    if (!plan.folder) {
        _partials.forget(transferId);
        return;
    }
    // Carries the outcome from the worker step to the completion that follows it. The record is
    // forgotten after a reported removal; otherwise it stays, so data still on disk can be found
    // later.
    auto removed = std::make_shared<bool>(false);
    _queue->post([this, plan, removed] { *removed = _partials.removeDiscarded(plan); },
                 [this, transferId, removed] {
                     if (*removed)
                         _partials.forget(transferId);
                 });
}

void LinuxReceiveService::discardStale(const DiscardStalePartialReceivesRequest &request, MethodResult &result)
{
    ReceivePartials::Sweep plan;
    try {
        // The saved default, as loadDefaultDestination reads it: only its canonical path counts.
        std::optional<QString> defaultFolder = _platform.settings().getString(key(kBookmarkKey));
        // An empty or relative value is ignored here and the sweep goes on without a default
        // folder, whereas loadDefaultDestination throws for the same value.
        if (defaultFolder && !QDir::isAbsolutePath(*defaultFolder))
            defaultFolder.reset();
        plan = _partials.planSweep(request.keepTransferIds, defaultFolder);
    } catch (...) {
        answerInTurn(result, std::current_exception());
        return;
    }
    // Shared by the two callbacks: the worker fills it, and the completion reads it once the
    // worker is done.
    auto swept = std::make_shared<ReceivePartials::Swept>();
    _queue->post([this, plan, swept] { *swept = _partials.sweep(plan); },
                 [this, plan, swept, result]() mutable {
                     // The records are settled before the reply, so a caller acting on the answer
                     // meets the updated state.
                     _partials.settleSweep(plan, *swept);
                     result.success(cleanupAnswer(QStringLiteral("stale_partials_cleared")));
                 });
}

MethodResult LinuxReceiveService::afterQueued(MethodResult result)
{
    // The answer may come after this service is gone (from the settings' writer as the
    // platform goes away): then there is nothing left to wait for.
    return MethodResult([queue = std::weak_ptr<ReceiveQueue>(_queue), result](QByteArray bytes) mutable {
        // Decoded so that the original result can be given the same reply, whichever kind it is.
        const channel::ChannelReply reply = channel::MessageCodec::decodeReply(bytes);
        // The wrapper holds the queue weakly, so an answer that is still pending does not keep the
        // queue alive after the service. The lock keeps it alive for the length of this post.
        if (const std::shared_ptr<ReceiveQueue> alive = queue.lock())
            alive->post([] {}, [result, reply]() mutable { result.reply(reply); });
        else
            result.reply(reply);
    });
}

void LinuxReceiveService::preserveFolderReceivesOnClose()
{
    // Whatever was asked before the close is done first, with its answers.
    _queue->finish();
    _queue->runAndWait([this] {
        // The keys are copied first, because cleaning up a receive may remove its entry from the
        // table. The true passed below keeps the partial data on disk.
        const QList<QString> tokens = _receives.folderReceives().keys();
        for (const QString &token : tokens)
            _receives.cleanupReceiveFolder(token, true);
    });
}

void LinuxReceiveService::dropReceiveHandlesOnClose()
{
    // As with folders, queued calls finish before the remaining handles are dropped, so a commit
    // already asked for is carried out rather than cut short.
    _queue->finish();
    _queue->runAndWait([this] {
        // These keys are the commit tokens that cleanupReceive expects, copied so that the table
        // may change during the loop.
        const QList<QString> tokens = _receives.receiveHandles().keys();
        for (const QString &token : tokens)
            _receives.cleanupReceive(token, true);
    });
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

// Empty means that no default is saved, which includes one of the two entries missing. A default
// that is saved but cannot be used throws instead, and its settings stay in place.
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
        // The handle is not registered yet, so each failure from here on has to end its access
        // itself.
        handle->stopAccessing();
        qCWarning(lcDestinations).noquote() << QStringLiteral("[Destination:Host] 保存的接收文件夹已不可用");
        throw StablePlatformError::fileAccessLost(QStringLiteral("The saved receive folder is no longer available."));
    }
    QString token;
    try {
        // A StablePlatformError keeps its own code, so it is caught first. Other exceptions are
        // reported as lost file access with their message.
        token = _platform.newToken();
    } catch (const StablePlatformError &) {
        handle->stopAccessing();
        throw;
    } catch (const std::exception &error) {
        handle->stopAccessing();
        throw StablePlatformError::fileAccessLost(PlatformResult::asHostError(error).message());
    }
    // Registered last, once the folder has passed its check and the token exists, so a failed load
    // leaves no destination behind.
    _platform.destinations().add(token, handle, true);
    return destinationResponse(*displayName, token);
}

void LinuxReceiveService::pickDestinationDirectory(channel::MethodResult result)
{
    // The platform owns this service with the slot, so it is alive whenever the slot answers.
    const FilePanelSlot::Gone gone{QStringLiteral("file_unreadable"), QStringLiteral("The transfer platform is unavailable.")};
    // The slot takes over the result and hands it back with the choice, so completePick can answer
    // it directly.
    _platform.filePanels().present(FilePanelKind::DestinationFolder, std::move(result), gone,
                                   [this](std::optional<QString> picked, channel::MethodResult &result) {
                                       completePick(std::move(picked), result);
                                   });
}

void LinuxReceiveService::completePick(std::optional<QString> picked, channel::MethodResult &result)
{
    // No value means that nothing was picked, which is answered as success with an empty value. An
    // empty path is an error instead.
    if (!picked) {
        result.success(ChannelValue());
        return;
    }
    if (picked->isEmpty()) {
        result.error(QStringLiteral("invalid_destination_metadata"), QStringLiteral("The selected destination URL is unavailable."));
        return;
    }
    // Declared outside the try so that the handlers can end its access. It is still null when the
    // path could not be resolved, hence their checks.
    ScopedURLHandlePtr handle;
    try {
        const auto [canonical, error] = canonicalPath(*picked);
        if (error != 0)
            throw PlatformSystemError(errnoText(error));
        handle = ScopedURLHandle::make(canonical, std::nullopt, true, false);
        // The name comes from the path as picked, not from the resolved one. Picking a link
        // "/home/u/Inbox" to "/mnt/d1" saves the path "/mnt/d1" under the name "Inbox". For "/"
        // the file name is empty, so the whole path serves as the name.
        QString displayName = QFileInfo(*picked).fileName();
        if (displayName.isEmpty())
            displayName = *picked;
        // Saved before the handle is registered, so settings that cannot be written leave no new
        // destination.
        persistDefaultDestination(canonical, displayName);
        const QString token = _platform.newToken();
        _platform.destinations().add(token, handle, true);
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
        // If an older default was being replaced, its path stays behind without a name, which
        // loadDefaultDestination treats as no default.
        settings.remove(key(kNameKey));
        throw PlatformSystemError(QStringLiteral("The host settings file could not be written."));
    }
}

void LinuxReceiveService::clearPersistedDefaultDestination()
{
    // The second removal is skipped when the first fails, so the pair then stays whole. A failure
    // is logged and not thrown, which lets clearDefaultDestination go on to release the handles.
    HostSettings &settings = _platform.settings();
    // The path first: without it, a name left behind is no default.
    if (!settings.remove(key(kBookmarkKey)) || !settings.remove(key(kNameKey)))
        qCWarning(lcDestinations).noquote() << QStringLiteral("[Destination:Host] 无法从主机设置中删除默认接收文件夹");
}

void LinuxReceiveService::clearDefaultDestination()
{
    clearPersistedDefaultDestination();
    // Works on its own copy of the set, since a release may change the platform's.
    const QSet<QString> tokens = _platform.destinations().defaultTokens();
    for (const QString &token : tokens) {
        try {
            _platform.destinations().release(token);
        } catch (...) {
            // One failed release never stops the others.
        }
    }
}

} // namespace wendro::host
