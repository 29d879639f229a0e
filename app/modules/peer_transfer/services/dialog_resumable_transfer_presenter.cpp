#include "dialog_resumable_transfer_presenter.h"

#include "channel/one_shot.h"
#include "modules/peer_transfer/controllers/resumable_transfer_prompt.h"
#include "shell/custom_toast.h"

#include <QPointer>

namespace wendro::peer_transfer {

namespace {

ResumableTransferDecision decisionOf(ResumableTransferPrompt::Decision decision)
{
    switch (decision) {
    case ResumableTransferPrompt::Decision::ContinueTransfer:
        return ResumableTransferDecision::continueTransfer;
    case ResumableTransferPrompt::Decision::Delete:
        return ResumableTransferDecision::deleteTask;
    case ResumableTransferPrompt::Decision::Later:
        break;
    }
    return ResumableTransferDecision::later;
}

} // namespace

DialogResumableTransferPresenter::DialogResumableTransferPresenter(std::shared_ptr<NavigatorDialogHost> dialogs)
    : _dialogs(std::move(dialogs))
{
}

QCoro::Task<ResumableTransferDecision> DialogResumableTransferPresenter::showInterruptedTask(NearbyPeer peer,
                                                                                            ResumableTransferTask task)
{
    std::shared_ptr<NavigatorDialogHost> dialogs = _dialogs;
    if (!dialogs || dialogs->hasOpenDialog())
        co_return ResumableTransferDecision::later;
    auto *prompt = new ResumableTransferPrompt(peer, task, dialogs.get());
    QPointer<QObject> dialog =
        dialogs->open(QUrl(QString::fromLatin1(kDialogUrl)), {{QStringLiteral("prompt"), QVariant::fromValue(prompt)}});
    if (!dialog) {
        prompt->deleteLater();
        co_return ResumableTransferDecision::later;
    }
    // Answered from the event loop, never from inside the button's click handler.
    channel::OneShot<ResumableTransferDecision> answer;
    QObject::connect(prompt, &ResumableTransferPrompt::decided, prompt, [answer](ResumableTransferPrompt::Decision d) mutable {
        if (!answer.isSet())
            answer.set(decisionOf(d));
    }, Qt::QueuedConnection);
    QObject::connect(dialog.data(), &QObject::destroyed, prompt, [answer]() mutable {
        if (!answer.isSet())
            answer.set(ResumableTransferDecision::later);
    }, Qt::QueuedConnection);
    const ResumableTransferDecision decision = co_await answer;
    if (dialog)
        dialogs->close(dialog.data());
    prompt->deleteLater();
    co_return decision;
}

void DialogResumableTransferPresenter::showResumeFailure(const QString &message)
{
    shell::CustomToast::fail(message);
}

} // namespace wendro::peer_transfer
