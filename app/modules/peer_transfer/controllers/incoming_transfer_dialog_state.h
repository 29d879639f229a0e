#pragma once

// The state of one incoming-transfer dialog: the offer view (accepting, rejecting, a changed
// folder, an error) and, after an acceptance, the progress view that follows the session's
// snapshots. The QML dialog only shows what this holds and calls its actions; results that
// arrive after the dialog closed change nothing.
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <exception>
#include <memory>
#include <optional>

// moc cannot parse the coroutine headers and needs none of their declarations.
#ifndef Q_MOC_RUN
#include "core/task_scope.h"
#include "modules/peer_transfer/services/incoming_transfer_presentation.h"
#endif

namespace wendro::peer_transfer {

class IncomingTransferDialogState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("the dialog host makes it for each presented offer")
    // The offer, as the other device describes it (names are shown as plain text). Counts and
    // byte sizes are numbers for QML.
    Q_PROPERTY(QString offerId READ offerId CONSTANT)
    Q_PROPERTY(bool isFolder READ isFolder CONSTANT)
    Q_PROPERTY(QString senderName READ senderName CONSTANT)
    // "known", "sameNameNew" or "newDevice".
    Q_PROPERTY(QString trustStatus READ trustStatus CONSTANT)
    // "Android", "iOS", "macOS", "Windows" or "Linux".
    Q_PROPERTY(QString platformLabel READ platformLabel CONSTANT)
    // "android", "ios", "macos", "windows", "linux": picks the device icon.
    Q_PROPERTY(QString platform READ platform CONSTANT)
    Q_PROPERTY(QString fileName READ fileName CONSTANT)
    Q_PROPERTY(double fileCount READ fileCount CONSTANT)
    Q_PROPERTY(double directoryCount READ directoryCount CONSTANT)
    Q_PROPERTY(double sizeBytes READ sizeBytes CONSTANT)
    // The receive folder's display name; empty when it is chosen at acceptance.
    Q_PROPERTY(QString destinationName READ destinationName NOTIFY changed)

    Q_PROPERTY(bool accepting READ accepting NOTIFY changed)
    Q_PROPERTY(bool rejecting READ rejecting NOTIFY changed)
    Q_PROPERTY(bool showingProgress READ showingProgress NOTIFY changed)
    Q_PROPERTY(bool cancelling READ cancelling NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    // How the offer ended without a decision: "expired", "withdrawn", or empty while it is open.
    Q_PROPERTY(QString offerEnded READ offerEnded NOTIFY changed)
    // A receive that continues an interrupted one, accepted without a question: the dialog
    // follows its progress from the start.
    Q_PROPERTY(bool resumed READ resumed CONSTANT)

    // The latest snapshot. `stage` is the stage's name ("waiting", "transferring", ...).
    Q_PROPERTY(QString stage READ stage NOTIFY changed)
    Q_PROPERTY(bool stageActive READ stageActive NOTIFY changed)
    Q_PROPERTY(double transferredBytes READ transferredBytes NOTIFY changed)
    Q_PROPERTY(double totalBytes READ totalBytes NOTIFY changed)
    Q_PROPERTY(QString currentFile READ currentFile NOTIFY changed)
    Q_PROPERTY(double completedFiles READ completedFiles NOTIFY changed)
    Q_PROPERTY(double totalFiles READ totalFiles NOTIFY changed)
    Q_PROPERTY(double progress READ progress NOTIFY changed)
    Q_PROPERTY(int percent READ percent NOTIFY changed)
    Q_PROPERTY(bool integrityVerified READ integrityVerified NOTIFY changed)
    Q_PROPERTY(bool senderCancelled READ senderCancelled NOTIFY changed)
    // The receive failed in a way that keeps it: it can go on when the sender resumes it.
    Q_PROPERTY(bool interrupted READ interrupted NOTIFY changed)
    // The error text of the snapshot's failure; empty without one.
    Q_PROPERTY(QString failureText READ failureText NOTIFY changed)
    // The name the progress view shows: once the content is committed, the name it was saved
    // under ("report (1).pdf" when a "report.pdf" kept its place), else the offered name.
    Q_PROPERTY(QString receivedName READ receivedName NOTIFY changed)
    // Once the content is saved, the folder it lies in (as the receiving engine reports it, else
    // the receive folder's display name); empty before.
    Q_PROPERTY(QString savedFolder READ savedFolder NOTIFY changed)
    // Once a receive is interrupted after data arrived, the receive folder that keeps it (hidden)
    // for the sender's resume; empty otherwise.
    Q_PROPERTY(QString keptPartialFolder READ keptPartialFolder NOTIFY changed)

public:
#ifndef Q_MOC_RUN
    explicit IncomingTransferDialogState(std::shared_ptr<IncomingTransferPresentation> presentation,
                                         QObject *parent = nullptr);
    ~IncomingTransferDialogState() override;

    QString offerId() const { return _presentation->offer.offerId; }
    bool isFolder() const { return _presentation->offer.isFolder; }
    QString senderName() const { return _presentation->offer.peer.displayName; }
    QString trustStatus() const;
    QString platformLabel() const;
    QString platform() const;
    QString fileName() const { return _presentation->offer.fileName; }
    double fileCount() const { return double(_presentation->offer.fileCount); }
    double directoryCount() const { return double(_presentation->offer.directoryCount); }
    double sizeBytes() const { return double(_presentation->offer.sizeBytes); }
    QString destinationName() const { return _destination ? _destination->displayName : QString(); }

    bool accepting() const { return _accepting; }
    bool rejecting() const { return _rejecting; }
    bool showingProgress() const { return _showingProgress; }
    bool cancelling() const { return _cancelling; }
    QString errorText() const { return _errorText.value_or(QString()); }
    QString offerEnded() const;
    bool resumed() const { return _presentation->resumed; }

    QString stage() const;
    bool stageActive() const;
    double transferredBytes() const { return double(_shownBytes()); }
    double totalBytes() const { return double(_shownTotal()); }
    QString currentFile() const { return _snapshot.currentFile.value_or(QString()); }
    double completedFiles() const { return double(_snapshot.completedFiles); }
    double totalFiles() const { return double(_snapshot.totalFiles); }
    double progress() const;
    int percent() const;
    bool integrityVerified() const;
    bool senderCancelled() const;
    bool interrupted() const;
    QString failureText() const;
    QString receivedName() const;
    QString savedFolder() const;
    QString keptPartialFolder() const;

    // Applies one snapshot as the stream would; for the dialog's tests and screenshots.
    void applySnapshot(const TransferSnapshot &snapshot);
    // The offer ended without a decision: the offer view gives way to a notice with Close.
    void markOfferEnded(IncomingOfferEnd end);
    // The text shown for a failed action.
    static QString errorMessage(std::exception_ptr error);
#endif

    // The dialog's buttons.
    Q_INVOKABLE void accept();
    Q_INVOKABLE void reject();
    Q_INVOKABLE void changeLocation();
    Q_INVOKABLE void cancelTransfer();
    Q_INVOKABLE void close();

    // The dialog went away: the snapshot stream is let go and later results are ignored.
    Q_INVOKABLE void markClosed();
    bool isClosed() const { return _closed; }

Q_SIGNALS:
    void changed();
    // The dialog should close (after a rejection, an acceptance that gave `rejected`, or Close).
    void closeRequested();
    // The dialog has closed (markClosed ran).
    void dialogClosed();

#ifndef Q_MOC_RUN
private:
    QCoro::Task<void> runAccept();
    QCoro::Task<void> runReject();
    QCoro::Task<void> runChangeLocation();
    QCoro::Task<void> runCancel();
    QCoro::Task<void> listenToSnapshots();
    std::int64_t _shownBytes() const;
    std::int64_t _shownTotal() const;

    std::shared_ptr<IncomingTransferPresentation> _presentation;
    std::optional<ReceiveDestination> _destination;
    bool _accepting = false;
    bool _rejecting = false;
    bool _showingProgress = false;
    bool _cancelling = false;
    std::optional<QString> _errorText;
    std::optional<IncomingOfferEnd> _offerEnd;
    TransferSnapshot _snapshot;
    // A resumed receive's held bytes, shown while the engine has not yet counted them (it
    // checks what is on the drive first); 0 once its own count took over.
    std::int64_t _heldBytes = 0;
    bool _listening = false;
    bool _closed = false;
    // The actions and the snapshot stream run in it; a result that comes after the dialog
    // state is gone touches nothing.
    core::TaskScope _scope;
#endif
};

} // namespace wendro::peer_transfer
