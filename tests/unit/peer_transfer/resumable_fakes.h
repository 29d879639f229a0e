/*
 * Stands in for three collaborators so that a test can script their answers and read back what was
 * asked of them. A recorded call first adds an entry to a list; the gated ones then wait at a Gate
 * before they throw a preset error or give their result. Because the entry comes before the wait,
 * a test can see that a call has begun while it is still held, and can set its error or answer
 * before opening the gate.
 */
#pragma once

// Recording fakes of the resumable coordinator's own collaborators: the host's resume calls,
// the prompt and the history of resumed sends. The presence and session fakes are the
// controller's.
#include "controller_fakes.h"
#include "modules/peer_transfer/services/resumable/resumable_transfer_presenter.h"
#include "modules/peer_transfer/services/resumable/resumed_send_history.h"
#include "support/dispatch_only_platform.h"

#include <QStringList>

#include <deque>

namespace wendro::test {

class FakeResumePlatform : public DispatchOnlyPlatform {
public:
    QCoro::Task<PlatformOperationResultDto> dispatch(PlatformOperationDto) override { co_return PlatformOperationResultDto{}; }
    // The arguments are taken by value because the coroutine may be suspended at the gate after
    // the caller's own objects are gone.
    QCoro::Task<void> retainSourceForResume(TransferFile file, QString transferId) override
    {
        calls.append(QStringLiteral("retain:%1:%2").arg(file.sourceToken, transferId));
        co_await retainGate.pass();
        if (retainError)
            std::rethrow_exception(retainError);
        co_return;
    }
    QCoro::Task<TransferFile> restoreSourceForResume(QString transferId) override
    {
        calls.append(QStringLiteral("restore:") + transferId);
        co_await restoreGate.pass();
        if (restoreError)
            std::rethrow_exception(restoreError);
        // The requested id is put on the preset file, so one `restored` value serves any transfer
        // id.
        co_return restored.copyWithResume(transferId, true);
    }
    QCoro::Task<void> discardResumableTransfer(QString transferId, bool deletePartial) override
    {
        calls.append(QStringLiteral("discard:%1:%2").arg(transferId, deletePartial ? QStringLiteral("delete") : QStringLiteral("keep")));
        co_await discardGate.pass();
        if (discardError)
            std::rethrow_exception(discardError);
        co_return;
    }
    QCoro::Task<void> discardStalePartialReceives(QStringList keepTransferIds) override
    {
        // Kept apart from `calls`: every start sweeps once, and most tests look at the rest.
        staleSweeps.append(keepTransferIds);
        if (staleError)
            std::rethrow_exception(staleError);
        co_return;
    }
    // filter() matches the text anywhere in an entry, not just at its start, so source tokens used
    // in tests must not contain "discard:".
    QStringList discards() const { return calls.filter(QStringLiteral("discard:")); }

    QStringList calls;
    TransferFile restored;
    std::exception_ptr retainError;
    std::exception_ptr restoreError;
    QList<QStringList> staleSweeps;
    std::exception_ptr staleError;
    std::exception_ptr discardError;
    // Closed: every discard waits until it is opened.
    Gate discardGate;
    // Open unless a test closes them.
    Gate retainGate;
    Gate restoreGate;
};

class FakeResumePresenter : public ResumableTransferPresenter {
public:
    QCoro::Task<ResumableTransferDecision> showInterruptedTask(NearbyPeer peer, ResumableTransferTask task) override
    {
        shown.append(task.transferId + QLatin1Char('@') + peer.displayName);
        co_await gate.pass();
        // Answers are used up in order, one per prompt. With none left the answer is `later`,
        // since front() on an empty deque would be undefined.
        if (decisions.empty())
            co_return ResumableTransferDecision::later;
        const ResumableTransferDecision decision = decisions.front();
        decisions.pop_front();
        co_return decision;
    }
    void showResumeFailure(const QString &message) override { failures.append(message); }

    std::deque<ResumableTransferDecision> decisions;
    QStringList shown;
    QStringList failures;
    Gate gate;
};

class FakeResumedHistory : public ResumedSendHistory {
public:
    QCoro::Task<QString> beginOutgoing(TransferFile file, NearbyPeer, QString transferId, QDateTime startedAt) override
    {
        calls.append(QStringLiteral("begin:%1:%2:%3").arg(file.displayName, transferId).arg(startedAt.toMSecsSinceEpoch()));
        co_await beginGate.pass();
        // The id is built from the first four characters: "aaaa..." gives "history-aaaa", so two
        // transfers need different beginnings to be told apart.
        co_return QStringLiteral("history-") + transferId.left(4);
    }
    void finishFailureFromError(std::optional<QString> historyId, std::exception_ptr error) override
    {
        QString code = QStringLiteral("internal");
        // Rethrowing is how the type inside an exception_ptr is found, so `error` must not be
        // null. A PlatformException is logged by its code and anything else as "internal"; a
        // runtime_error without a history id reads "finish:-:internal".
        try {
            std::rethrow_exception(error);
        } catch (const core::PlatformException &platform) {
            code = platform.code();
        } catch (...) {
        }
        calls.append(QStringLiteral("finish:%1:%2").arg(historyId.value_or(QStringLiteral("-")), code));
    }
    QCoro::Task<void> discard(std::optional<QString> historyId) override
    {
        calls.append(QStringLiteral("discard:") + historyId.value_or(QStringLiteral("-")));
        co_return;
    }

    QStringList calls;
    // Open unless a test closes it.
    Gate beginGate;
};

} // namespace wendro::test
