#pragma once

// The content the device-transfer controller sends next: picking a file, folder or media file,
// removing it, taking a file another application shares, and the preparation state shown while
// content is read or packed. The controller owns it and forwards its values to the views; the
// transfer's own state (stage, failure, progress, Send Again) moves through SendContentHost.
// Everything runs on the UI thread.
#include "channel/channel_value.h"
#include "modules/peer_transfer/controllers/send_source_value.h"

#include <QObject>
#include <QString>

// moc cannot parse the coroutine headers and needs none of their declarations.
#ifndef Q_MOC_RUN
#include "channel/one_shot.h"
#include "core/dialog_relay.h"
#include "core/serial_chain.h"
#include "core/task_scope.h"
#include "modules/peer_transfer/controllers/peer_transfer_clock.h"
#include "infrastructure/transfer_records/transfer_records.h"
#include "infrastructure/transfer/native_file_picker.h"
#include "modules/peer_transfer/services/shared_file_coordinator.h"
#include "infrastructure/transfer/transfer_session_repository.h"

#include <QCoroTask>
#endif

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace wendro::peer_transfer {

#ifndef Q_MOC_RUN
// What the content choice asks of the transfer it feeds.
class SendContentHost {
public:
    virtual ~SendContentHost() = default;

    virtual bool isClosed() const = 0;
    virtual bool isTransferActive() const = 0;
    // A send holds the content or a transfer runs: a shared file waits.
    virtual bool isContentInUse() const = 0;
    virtual PeerTransferStage stage() const = 0;
    // Other content comes: the last send's failure, its Send Again and its device are forgotten.
    virtual void forgetLastSend() = 0;
    // The picker opened (selecting) or closed without content (ready or idle as before).
    virtual void showChoiceStage(PeerTransferStage stage) = 0;
    // This content is the one to send now: its progress starts and the stage is ready.
    virtual void contentAdopted(const TransferFile &content) = 0;
    // The content was removed: no progress, the last send forgotten, idle.
    virtual void contentRemoved() = 0;
    // `details` of a host refusal may name the item and the reason ("item", "reason").
    virtual void contentFailed(const QString &code, const QString &message, const channel::ChannelMap &details = {}) = 0;
};

// Content of a ZIP archive (a packed folder, or an archive picked as it is).
bool isZipArchive(const TransferFile &file);

// What a picker's dialog gave: a file, nothing (the user cancelled) or a failure; `closed` when
// the choice closed or went away while the dialog was open.
using SendContentPickAnswer = core::DialogAnswer<TransferFile>;
#endif

class SendContentChoice : public QObject {
    Q_OBJECT

public:
    // A folder with more files than this is packed into one archive before it is offered.
    static constexpr qint64 kDirectSendFileLimit = 300;

#ifndef Q_MOC_RUN
    // The shared-file coordinator may be null: no file is then ever claimed.
    struct Dependencies {
        std::shared_ptr<NativeFilePicker> filePicker;
        std::shared_ptr<TransferSessionRepository> sessionRepository;
        std::shared_ptr<SharedFileCoordinator> sharedFileCoordinator;
        std::shared_ptr<PeerTransferClock> clock;
    };

    SendContentChoice(Dependencies dependencies, SendContentHost &host, QObject *parent = nullptr);
    ~SendContentChoice() override;

    static bool requiresZip64BeforeSending(const TransferFile &file);

    const std::optional<TransferFile> &selectedSource() const { return _selectedSource; }
    // Bumped at every assignment of a source, so that "the very same selection" is an identity.
    quint64 selectionSerial() const { return _selectionSerial; }
    // Whether `serial` still names the selection as it was when it was read.
    bool isSameSelection(quint64 serial) const { return _selectedSource.has_value() && serial == _selectionSerial; }
    // Another source (with a new serial), or none.
    void setSelectedSource(std::optional<TransferFile> value);
    // The selection as the views read it.
    SendSourceValue selectedSourceValue() const;

    std::optional<double> preparationProgress() const { return _preparationProgress; }
    const QString &preparationMessage() const { return _preparationMessage; }
    void setPreparationProgress(std::optional<double> value);
    void setPreparationMessage(QString value);

    bool isPicking() const { return _picking; }

    // Each does nothing while a transfer is shown, a pick runs or the page is closed.
    QCoro::Task<void> pickFile();
    QCoro::Task<void> pickFolder();
    QCoro::Task<void> pickMedia();
    QCoro::Task<void> clearSelectedSource();
    // Takes the waiting shared files, one after another, while nothing holds the content.
    QCoro::Task<void> claimSharedFiles();
    // From now on each file another application shares is claimed when it arrives.
    void watchSharedFiles();
    // A pick still open ends now (what its dialog gives later is released), and shared files
    // are no longer watched.
    void close();
    // Ends the tokens of this choice's coroutines and completes once every task it started has
    // ended; after close().
    QCoro::Task<void> closeTasks() { return _scope.close(); }
#endif

Q_SIGNALS:
    void selectedSourceChanged();
    void preparationProgressChanged();
    void preparationMessageChanged();

private:
#ifndef Q_MOC_RUN
    QCoro::Task<void> pickSource(std::function<QCoro::Task<std::optional<TransferFile>>()> pick, QString fallbackCode);
    // One pick under way, handed from one of pickSource's steps to the next.
    struct PickRun {
        bool folderPick = false;
        qint64 startedAt = 0;
        quint64 ticket = 0;
        // The selection before the pick.
        std::optional<TransferFile> previous;
        qint64 elapsedMs(const PeerTransferClock &clock) const;
    };
    // pickSource's steps. `run` and `pending` by reference: they live in pickSource's frame,
    // which awaits _takePicked at once.
    void _showPickStarted(const PickRun &run);
    channel::OneShot<SendContentPickAnswer> _relayPick(std::function<QCoro::Task<std::optional<TransferFile>>()> pick,
                                                       std::shared_ptr<TransferSessionRepository> sessions);
    // Whether the pick goes on: the source picked (none when the dialog was cancelled) is taken
    // as the selection when the pick is still the current one.
    QCoro::Task<bool> _takePicked(const PickRun &run, std::optional<TransferFile> source, QList<TransferFile> &pending,
                                  std::shared_ptr<TransferSessionRepository> sessions);
    void _showPicked(const PickRun &run, const TransferFile &source);
    void _showPickFailure(const PickRun &run, std::exception_ptr failure, const QString &fallbackCode);
    static QCoro::Task<void> releaseLogged(std::shared_ptr<TransferSessionRepository> sessions, TransferFile file);
    // The pick still waiting for its dialog, answered as closed.
    void endPendingPick();

    Dependencies _deps;
    SendContentHost &_host;
    std::optional<TransferFile> _selectedSource;
    quint64 _selectionSerial = 0;
    std::optional<double> _preparationProgress;
    QString _preparationMessage;
    core::TicketCounter _pickOperation;
    // The answer the running pick waits for.
    std::optional<channel::OneShot<SendContentPickAnswer>> _pendingPick;
    // The waits for pickers' dialogs, which closeTasks() does not await: a dialog may stay open
    // through the shutdown.
    core::TaskScope _dialogRelays;
    core::TaskScope _scope;
#endif
    bool _picking = false;
    bool _claimingSharedFiles = false;
    QMetaObject::Connection _sharedFileConnection;
};

} // namespace wendro::peer_transfer
