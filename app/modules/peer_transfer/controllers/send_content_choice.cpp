/*
 * Settles the content of the next send from two sources: a picker's dialog and files that other
 * applications share. A pick runs through pickSource(), which shows the selecting stage, waits for
 * the relayed dialog's answer, then adopts the result, restores the earlier stage or reports the
 * failure. Shared files are adopted by claimSharedFiles(), run on the coordinator's signal and
 * again after a pick or a removal. _picking admits one pick at a time and _claimingSharedFiles one
 * claim loop. Coroutines that use members after a wait take a token of _scope first and check it
 * when they wake, since the choice may be gone.
 */
#include "send_content_choice.h"

#include "core/error_reporter.h"
#include "core/errors.h"
#include "l10n/app_l10n.h"
#include "peer_transfer_logging.h"
#include "shell/custom_toast.h"

#include <QVariantMap>

#include <limits>

namespace wendro::peer_transfer {

namespace {
const QString kInvalidFileMetadata = QStringLiteral("invalid_file_metadata");
const QString kInvalidFolderMetadata = QStringLiteral("invalid_folder_metadata");
} // namespace

// Takes both arguments by value, so they live in the coroutine's frame however long the release
// takes. A PlatformException is logged and goes no further, so a failed release does not turn a
// finished pick into a failed one.
QCoro::Task<void> SendContentChoice::releaseLogged(std::shared_ptr<TransferSessionRepository> sessions, TransferFile file)
{
    try {
        co_await sessions->releaseSource(file);
    } catch (const core::PlatformException &error) {
        qCWarning(lcPeerTransfer).noquote()
            << QStringLiteral("[Transfer:App] release failed code=%1 message=%2").arg(error.code(), error.message());
    }
}

namespace {
// A pick's dialog as one task: a failure, even one thrown before the dialog opened, comes out of
// the task.
QCoro::Task<std::optional<TransferFile>> openPick(std::function<QCoro::Task<std::optional<TransferFile>>()> pick)
{
    QCoro::Task<std::optional<TransferFile>> picking = pick();
    co_return co_await std::move(picking);
}
} // namespace

bool isZipArchive(const TransferFile &file)
{
    // A file without a media type compares unequal to the string and so does not count as an
    // archive.
    return file.mediaType == QStringLiteral("application/zip");
}

SendContentChoice::SendContentChoice(Dependencies dependencies, SendContentHost &host, QObject *parent)
    : QObject(parent), _deps(std::move(dependencies)), _host(host),
      _preparationMessage(l10n::appL10n().peerTransferReadingFileInfo())
{
}

SendContentChoice::~SendContentChoice()
{
    QObject::disconnect(_sharedFileConnection);
    // The tokens end before the pick is answered below, so pickSource() wakes to a dead token and
    // returns without writing to members of an object being destroyed.
    _scope.end();
    _dialogRelays.end();
    // A pick still waiting ends (its token tells it the choice is gone), and what its dialog
    // gives later is released by the relay.
    endPendingPick();
}

void SendContentChoice::endPendingPick()
{
    core::answerClosed(_pendingPick);
}

bool SendContentChoice::requiresZip64BeforeSending(const TransferFile &file)
{
    // The limit itself still passes: a folder of 300 files is sent directly, one of 301 needs
    // packing. A single file never does, whatever its size.
    return file.kind == TransferSourceKind::folder && file.fileCount() > kDirectSendFileLimit;
}

void SendContentChoice::setSelectedSource(std::optional<TransferFile> value)
{
    // Clearing an empty selection changes nothing and sends no signal. Assigning a source always
    // does, even one equal to the present one.
    if (!value && !_selectedSource)
        return;
    _selectedSource = std::move(value);
    // Clearing keeps the serial, as isSameSelection() is false without a source anyway. The next
    // source still gets a new number: with serial 4 selected, then cleared, the next one is 5, so
    // a 4 read earlier no longer matches.
    if (_selectedSource)
        ++_selectionSerial;
    Q_EMIT selectedSourceChanged();
}

namespace {
// A folder's files in the picker's order, each with its relative path and size.
QVariantList folderFileList(const TransferFile &file)
{
    QVariantList list;
    list.reserve(file.files.size());
    for (const TransferFolderFile &entry : file.files)
        list.append(QVariantMap{{QStringLiteral("relativePath"), entry.relativePath},
                                {QStringLiteral("sizeBytes"), QVariant::fromValue<qint64>(entry.sizeBytes)}});
    return list;
}
} // namespace

SendSourceValue SendContentChoice::selectedSourceValue() const
{
    if (!_selectedSource)
        return {};
    const TransferFile &file = *_selectedSource;
    // The byte size and the counts go out as doubles for the views, which hold whole numbers
    // exactly up to 2^53.
    return SendSourceValue{true,
                           file.displayName,
                           static_cast<double>(file.sizeBytes),
                           file.mediaType.value_or(QString()),
                           file.kind == TransferSourceKind::folder,
                           static_cast<double>(file.fileCount()),
                           static_cast<double>(file.directoryCount()),
                           isZipArchive(file),
                           folderFileList(file)};
}

void SendContentChoice::setPreparationProgress(std::optional<double> value)
{
    // Two empty values compare equal, so resetting a progress that is already unset sends no
    // signal.
    if (_preparationProgress == value)
        return;
    _preparationProgress = value;
    Q_EMIT preparationProgressChanged();
}

void SendContentChoice::setPreparationMessage(QString value)
{
    if (_preparationMessage == value)
        return;
    _preparationMessage = std::move(value);
    Q_EMIT preparationMessageChanged();
}

void SendContentChoice::watchSharedFiles()
{
    if (!_deps.sharedFileCoordinator)
        return;
    // The coordinator announces each waiting file synchronously; a connection is the whole
    // subscription, cut by close.
    _sharedFileConnection = connect(_deps.sharedFileCoordinator.get(), &SharedFileCoordinator::changes, this, [this] {
        // A file announced while a claim loop runs starts a second call that returns at once. The
        // running loop asks the coordinator again on its next turn, and once more after it has
        // ended.
        if (!_host.isClosed())
            _scope.spawn(claimSharedFiles(), QStringLiteral("SendContentChoice.claimSharedFiles"));
    });
}

void SendContentChoice::close()
{
    // Makes the running pick's ticket stale. Should its answer have arrived already, _takePicked()
    // does not adopt the file, which stays in `pending` and is released.
    _pickOperation.invalidate();
    QObject::disconnect(_sharedFileConnection);
    // The pick ends now; what its dialog gives later is released by the relay.
    endPendingPick();
}

// The picker call is held in a named local: a temporary inside the awaited expression would be
// destroyed twice by this compiler's coroutine lowering.
QCoro::Task<void> SendContentChoice::pickFile()
{
    // The lambda holds the picker's shared pointer and not `this`: openPick() keeps the lambda in
    // its frame while the dialog is open, which may be longer than this choice exists.
    std::function<QCoro::Task<std::optional<TransferFile>>()> pick = [picker = _deps.filePicker] {
        return picker->pickSingleFile();
    };
    co_await pickSource(std::move(pick), kInvalidFileMetadata);
}

QCoro::Task<void> SendContentChoice::pickFolder()
{
    std::function<QCoro::Task<std::optional<TransferFile>>()> pick = [picker = _deps.filePicker] {
        return picker->pickFolder(std::numeric_limits<std::int64_t>::max());
    };
    co_await pickSource(std::move(pick), kInvalidFolderMetadata);
}

QCoro::Task<void> SendContentChoice::pickMedia()
{
    std::function<QCoro::Task<std::optional<TransferFile>>()> pick = [picker = _deps.filePicker] {
        return picker->pickMediaFile();
    };
    co_await pickSource(std::move(pick), kInvalidFileMetadata);
}

QCoro::Task<void> SendContentChoice::pickSource(std::function<QCoro::Task<std::optional<TransferFile>>()> pick,
                                                QString fallbackCode)
{
    // No co_await stands between this check and `_picking = true`, so two calls cannot both get
    // past it.
    if (_host.isClosed() || _host.isTransferActive() || _picking)
        co_return;
    const core::TaskScope::Token alive = _scope.token();
    const std::shared_ptr<TransferSessionRepository> sessions = _deps.sessionRepository;
    PickRun run;
    // The fallback code also tells the kind of pick, since only pickFolder() passes the folder
    // code. A new folder pick with another code would lose its folder logging.
    run.folderPick = fallbackCode == kInvalidFolderMetadata;
    run.startedAt = _deps.clock->nowMicros();
    _picking = true;
    run.ticket = _pickOperation.next();
    // Copied now because adoption overwrites _selectedSource. The copy decides which stage a
    // cancelled dialog returns to and which source is released after a replacement.
    run.previous = _selectedSource;
    _showPickStarted(run);
    channel::OneShot<SendContentPickAnswer> answer = _relayPick(std::move(pick), sessions);

    // Holds the picked file while nobody has adopted it. _takePicked() removes it on adoption, and
    // whatever is still here at the end is released.
    QList<TransferFile> pending;
    std::exception_ptr failure;
    try {
        const SendContentPickAnswer got = co_await answer;
        if (!alive)
            co_return;
        // close() ended this pick. Only the flag is cleared: no stage is shown and no shared file
        // claimed, and a file the dialog still gives is the relay's to release.
        if (got.closed) {
            _picking = false;
            co_return;
        }
        // The answer has been used, so a later close() must not try to answer it again.
        _pendingPick.reset();
        // Thrown again here so that a failure of the dialog and one from the steps below reach the
        // same handler.
        if (got.error)
            std::rethrow_exception(got.error);
        if (got.value)
            pending.append(*got.value);
        if (!_host.isClosed()) {
            const bool taken = co_await _takePicked(run, got.value, pending, sessions);
            if (!taken)
                co_return;
        }
    } catch (...) {
        // Kept rather than passed on, so that the releases below and the reset of _picking also
        // run after a failure.
        failure = std::current_exception();
    }
    if (failure) {
        if (!alive)
            co_return;
        _showPickFailure(run, failure, fallbackCode);
    }

    // Something is left only when the file was not adopted, for instance because the host closed
    // while the dialog was open.
    for (const TransferFile &left : pending) {
        QCoro::Task<void> releasing = releaseLogged(sessions, left);
        co_await std::move(releasing);
        if (!alive)
            co_return;
    }
    _picking = false;
    if (run.folderPick)
        qCInfo(lcPeerTransfer).noquote() << QStringLiteral("[FolderPicker:App] pick ended stage=%1 totalMs=%2")
                                                .arg(peerTransferStageName(_host.stage()))
                                                .arg(run.elapsedMs(*_deps.clock));
    // Files shared during the pick were turned away by the _picking check in claimSharedFiles(),
    // so they are fetched now. The flag has to be false by this point or they would be turned away
    // again.
    co_await claimSharedFiles();
}

qint64 SendContentChoice::PickRun::elapsedMs(const PeerTransferClock &clock) const
{
    // Microseconds to whole milliseconds, rounded towards zero: 1999 gives 1.
    return (clock.nowMicros() - startedAt) / 1000;
}

void SendContentChoice::_showPickStarted(const PickRun &run)
{
    _host.showChoiceStage(PeerTransferStage::selecting);
    setPreparationProgress(std::nullopt);
    setPreparationMessage(l10n::appL10n().peerTransferReadingFileInfo());
    _host.forgetLastSend();
    if (run.folderPick)
        qCInfo(lcPeerTransfer).noquote() << QStringLiteral("[FolderPicker:App] reading folder information");
}

channel::OneShot<SendContentPickAnswer> SendContentChoice::_relayPick(
    std::function<QCoro::Task<std::optional<TransferFile>>()> pick, std::shared_ptr<TransferSessionRepository> sessions)
{
    // A picker's dialog may stay open through the shutdown, so the wait for it is not this
    // choice's: close() answers the pick as closed, and the relay releases what is picked after.
    channel::OneShot<SendContentPickAnswer> answer;
    // close() and the destructor answer the pick through this handle, while pickSource() waits on
    // the one returned.
    _pendingPick = answer;
    _dialogRelays.spawn(core::relayDialog<TransferFile>(openPick(std::move(pick)), answer,
                                                        [sessions](TransferFile late) {
                                                            // Captures the repository and not `this`, because a
                                                            // late file may arrive when the choice no longer
                                                            // exists.
                                                            return releaseLogged(sessions, std::move(late));
                                                        }),
                        QStringLiteral("SendContentChoice.pickRelay"), core::DetachedFailure::warning, lcPeerTransfer());
    return answer;
}

QCoro::Task<bool> SendContentChoice::_takePicked(const PickRun &run, std::optional<TransferFile> source,
                                                 QList<TransferFile> &pending,
                                                 std::shared_ptr<TransferSessionRepository> sessions)
{
    const core::TaskScope::Token alive = _scope.token();
    if (!source) {
        if (run.folderPick)
            qCInfo(lcPeerTransfer).noquote()
                << QStringLiteral("[FolderPicker:App] cancelled elapsedMs=%1").arg(run.elapsedMs(*_deps.clock));
        // A cancelled dialog leaves the selection as it was, so the stage goes back to ready if
        // there was content before and to idle if not. True is returned because pickSource() still
        // has to clear _picking.
        _host.showChoiceStage(run.previous ? PeerTransferStage::ready : PeerTransferStage::idle);
        co_return true;
    }
    _showPicked(run, *source);
    // The ticket is stale once close() has run. The file is then left in `pending` for
    // pickSource() to release.
    if (!_host.isClosed() && _pickOperation.isCurrent(run.ticket)) {
        // `pending` must hold this source, which pickSource() appended just before the call. Left
        // in the list, the file would be released right after being adopted.
        pending.removeFirst();
        setSelectedSource(*source);
        _host.contentAdopted(*source);
        qCInfo(lcPeerTransfer).noquote() << QStringLiteral("[FolderPicker:App] selected name=%1 mediaType=%2 bytes=%3")
                                                .arg(source->displayName, source->mediaType.value_or(QString()))
                                                .arg(source->sizeBytes);
        // Equal tokens mean the same source was picked again, and releasing the previous one would
        // release the content just adopted.
        if (run.previous && run.previous->sourceToken != source->sourceToken) {
            QCoro::Task<void> releasing = releaseLogged(sessions, *run.previous);
            co_await std::move(releasing);
            // False tells pickSource() to return at once, as its members are gone.
            if (!alive)
                co_return false;
        }
    }
    co_return true;
}

void SendContentChoice::_showPicked(const PickRun &run, const TransferFile &source)
{
    const bool isFolder = source.kind == TransferSourceKind::folder;
    setPreparationMessage(isFolder ? l10n::appL10n().peerTransferFoundFiles(source.fileCount())
                                   : l10n::appL10n().peerTransferFileInfoLoaded());
    if (!run.folderPick)
        return;
    qCInfo(lcPeerTransfer).noquote()
        << QStringLiteral("[FolderPicker:App] folder name=%1 files=%2 directories=%3 bytes=%4 elapsedMs=%5")
               .arg(source.displayName)
               .arg(source.fileCount())
               .arg(source.directoryCount())
               .arg(source.sizeBytes)
               .arg(run.elapsedMs(*_deps.clock));
    // Only logged at this point; picking a large folder does no packing.
    if (requiresZip64BeforeSending(source))
        qCInfo(lcPeerTransfer).noquote()
            << QStringLiteral("[FolderPicker:App] more than %1 files; packed into ZIP64 once a device is tapped")
                   .arg(kDirectSendFileLimit);
}

void SendContentChoice::_showPickFailure(const PickRun &run, std::exception_ptr failure, const QString &fallbackCode)
{
    try {
        // Thrown again to sort it by type. A PlatformException brings its own code and details,
        // while malformed metadata and anything else are reported under the caller's fallback
        // code.
        std::rethrow_exception(failure);
    } catch (const core::PlatformException &error) {
        if (run.folderPick)
            qCWarning(lcPeerTransfer).noquote()
                << QStringLiteral("[FolderPicker:App] pick failed code=%1 message=%2").arg(error.code(), error.message());
        if (!_host.isClosed())
            _host.contentFailed(error.code(), error.message(), error.details());
    } catch (const core::FormatException &error) {
        if (run.folderPick)
            qCWarning(lcPeerTransfer).noquote()
                << QStringLiteral("[FolderPicker:App] pick metadata malformed message=%1").arg(error.message());
        if (!_host.isClosed())
            _host.contentFailed(fallbackCode, error.message());
    } catch (...) {
        const QString text = core::describeException(std::current_exception());
        qCWarning(lcPeerTransfer).noquote() << QStringLiteral("[Transfer:App] pick failed error=%1").arg(text);
        if (!_host.isClosed())
            _host.contentFailed(fallbackCode, text);
    }
}

QCoro::Task<void> SendContentChoice::clearSelectedSource()
{
    if (_host.isClosed() || _host.isTransferActive() || _picking || !_selectedSource)
        co_return;
    const core::TaskScope::Token alive = _scope.token();
    const std::shared_ptr<TransferSessionRepository> sessions = _deps.sessionRepository;
    // A copy, since the next line empties the optional and the release still needs the file.
    const TransferFile removed = *_selectedSource;
    // Emptied before the release is awaited, so nothing that reads the selection meanwhile finds a
    // source on its way out. A failed release does not bring it back; the user only gets a notice.
    setSelectedSource(std::nullopt);
    setPreparationProgress(std::nullopt);
    setPreparationMessage(l10n::appL10n().peerTransferReadingFileInfo());
    _host.contentRemoved();
    try {
        co_await sessions->releaseSource(removed);
        qCInfo(lcPeerTransfer).noquote() << QStringLiteral("[FolderPicker:App] removed name=%1 temporaryZip64=%2")
                                                .arg(removed.displayName)
                                                .arg(isZipArchive(removed));
    } catch (const core::PlatformException &error) {
        qCWarning(lcPeerTransfer).noquote()
            << QStringLiteral("[Transfer:App] release failed code=%1 message=%2").arg(error.code(), error.message());
        // `alive` is tested first because _host is a member and must not be read once this choice
        // is gone.
        if (alive && !_host.isClosed())
            shell::CustomToast::text(l10n::appL10n().peerTransferContentRemovedCleanupLater());
    }
    if (!alive)
        co_return;
    co_await claimSharedFiles();
}

QCoro::Task<void> SendContentChoice::claimSharedFiles()
{
    if (!_deps.sharedFileCoordinator || _host.isClosed() || _host.isTransferActive() || _picking || _claimingSharedFiles)
        co_return;
    const core::TaskScope::Token alive = _scope.token();
    const std::shared_ptr<TransferSessionRepository> sessions = _deps.sessionRepository;
    _claimingSharedFiles = true;
    try {
        while (!_host.isClosed()) {
            // Asked again on each turn, because a pick or a send may have begun while the previous
            // source was being released. The file then stays with the coordinator.
            if (_host.isContentInUse() || _picking)
                break;
            std::optional<TransferFile> file = _deps.sharedFileCoordinator->claimPendingFile();
            if (!file)
                break;
            // With two files waiting, the first is adopted, then replaced by the second and
            // released, so the last one claimed stays selected.
            const std::optional<TransferFile> previous = _selectedSource;
            _host.forgetLastSend();
            setSelectedSource(*file);
            _host.contentAdopted(*file);
            if (previous && previous->sourceToken != file->sourceToken) {
                co_await sessions->releaseSource(*previous);
                if (!alive)
                    co_return;
            }
        }
    } catch (const core::PlatformException &error) {
        if (!alive)
            co_return;
        if (!_host.isClosed())
            _host.contentFailed(error.code(), error.message());
    }
    // Cleared before the nested call below, which would otherwise return at its own check of this
    // flag.
    _claimingSharedFiles = false;
    if (!_host.isClosed() && !_host.isTransferActive() && !_picking && _deps.sharedFileCoordinator->hasPendingFile())
        co_await claimSharedFiles();
}

} // namespace wendro::peer_transfer
