#pragma once

// A send that the resumable transfer coordinator resumes, as the device-transfer controller
// shows it: which resumed send is shown (one at a time, and only while no other transfer is),
// the outgoing dialog's properties for it, its offer taken or its failure before that, and a
// Cancel pressed before the engine took the offer, after which the coordinator's reports of it
// are not shown and the session the engine still makes of it is cancelled. The controller owns
// it and passes on the coordinator's three reports; the send's own state moves through
// ResumedSendHost. Everything runs on the UI thread.
#include <QObject>
#include <QString>
#include <QVariantMap>

// moc cannot parse the coroutine headers and needs none of their declarations.
#ifndef Q_MOC_RUN
#include "core/task_scope.h"
#include "infrastructure/transfer/transfer_session_repository.h"
#include "infrastructure/transfer_records/transfer_records.h"
#include "modules/peer_transfer/services/resumable/resumable_transfer_task.h"

#include <QCoroTask>
#endif

#include <memory>
#include <optional>

namespace wendro::peer_transfer {

#ifndef Q_MOC_RUN
// What showing a resumed send asks of the transfer it is shown as.
class ResumedSendHost {
public:
    virtual ~ResumedSendHost() = default;

    virtual bool isClosed() const = 0;
    // Another transfer is shown: a resumed send is then not.
    virtual bool isTransferActive() const = 0;
    // The resumed send of this task is shown from now on: its offer is out, its progress starts
    // anew, no failure, connecting.
    virtual void showResumedSend(const ResumableTransferTask &task) = 0;
    // The engine took the shown resumed offer.
    virtual void resumedOfferTaken() = 0;
    // The shown resumed send failed before the engine took it, with this error code.
    virtual void resumedSendEnded(const QString &code) = 0;
};
#endif

class ResumedSendFollower : public QObject {
    Q_OBJECT

public:
#ifndef Q_MOC_RUN
    ResumedSendFollower(std::shared_ptr<TransferSessionRepository> sessions, ResumedSendHost &host, QObject *parent = nullptr);

    // The coordinator's reports (see ResumedSendObserver).
    void starting(const ResumableTransferTask &task, const NearbyPeer &peer);
    void offered(const QString &transferId);
    void failed(const QString &transferId, const QString &code);

    // Cancel was pressed while the shown resumed offer was out: nothing more the coordinator
    // reports of it is shown, and if the engine still takes it, its session is cancelled.
    void withdraw();

    // Ends the tokens of this object's coroutines and completes once every task it started has
    // ended.
    QCoro::Task<void> closeTasks() { return _scope.close(); }

    // The outgoing dialog's properties for a resumed send of `task` to `peer`.
    static QVariantMap dialogProperties(const ResumableTransferTask &task, const NearbyPeer &peer);
#endif

Q_SIGNALS:
    // A resumed send is shown from now on, in a dialog with these properties; announced before
    // the transfer's state moves on.
    void started(const QVariantMap &dialog);

private:
#ifndef Q_MOC_RUN
    // Takes the repository by value: the cancel may outlast this object.
    static QCoro::Task<void> cancelSession(std::shared_ptr<TransferSessionRepository> sessions);

    std::shared_ptr<TransferSessionRepository> _sessions;
    ResumedSendHost &_host;
    // The resumed send being shown, until the engine took its offer or it failed.
    std::optional<QString> _shownTransferId;
    // A resumed send withdrawn before the engine took its offer.
    std::optional<QString> _withdrawnTransferId;
    core::TaskScope _scope;
#endif
};

} // namespace wendro::peer_transfer
