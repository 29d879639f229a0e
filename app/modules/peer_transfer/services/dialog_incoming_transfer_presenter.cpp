#include "dialog_incoming_transfer_presenter.h"

#include "core/error_reporter.h"
#include "infrastructure/transfer/transfer_services_log.h"

namespace wendro::peer_transfer {

namespace {

QCoro::Task<void> runThenSet(QCoro::Task<void> task, channel::OneShotEvent done)
{
    co_await std::move(task);
    done.set({});
}

} // namespace

DialogIncomingTransferPresenter::DialogIncomingTransferPresenter(std::shared_ptr<NativeTransferPlatform> attentionPlatform,
                                                                 std::shared_ptr<IncomingTransferDialogHost> dialogs)
    : _attentionPlatform(std::move(attentionPlatform)), _dialogs(std::move(dialogs))
{
}

DialogIncomingTransferPresenter::~DialogIncomingTransferPresenter()
{
    _scope.end();
}

std::optional<QString> DialogIncomingTransferPresenter::pendingOfferId() const
{
    if (!_pendingPresentation)
        return std::nullopt;
    return _pendingPresentation->offer.offerId;
}

QCoro::Task<void> DialogIncomingTransferPresenter::show(std::shared_ptr<IncomingTransferPresentation> presentation)
{
    const QString offerId = presentation->offer.offerId;
    if (_activeOfferId == offerId || pendingOfferId() == offerId) {
        if (_presentationRun) {
            channel::OneShotEvent run = *_presentationRun;
            co_await run;
        }
        co_return;
    }
    // A presentation that was waiting is dropped for the newer one.
    _pendingPresentation = std::move(presentation);
    _closeActiveDialog();
    if (_presentationRun) {
        channel::OneShotEvent run = *_presentationRun;
        co_await run;
        co_return;
    }
    // Taken before the sequence starts: it may end (a dialog that cannot open) before it
    // first waits.
    channel::OneShotEvent run;
    _presentationRun = run;
    _scope.spawn(_showPendingPresentations(), QStringLiteral("DialogIncomingTransferPresenter.show"));
    co_await run;
}

QCoro::Task<void> DialogIncomingTransferPresenter::dismiss(QString offerId)
{
    if (pendingOfferId() == offerId)
        _pendingPresentation.reset();
    if (_activeOfferId == offerId)
        _closeActiveDialog();
    co_return;
}

QCoro::Task<void> DialogIncomingTransferPresenter::endOffer(QString offerId, IncomingOfferEnd end)
{
    if (pendingOfferId() == offerId)
        _pendingPresentation.reset();
    if (_activeOfferId == offerId && !_closingActiveDialog && _dialogs->isDialogOpen())
        _dialogs->showOfferEnded(end);
    co_return;
}

void DialogIncomingTransferPresenter::_closeActiveDialog()
{
    if (!_activeOfferId || _closingActiveDialog)
        return;
    if (_dialogs->isDialogOpen()) {
        _closingActiveDialog = true;
        _dialogs->closeDialog();
    }
}

QCoro::Task<void> DialogIncomingTransferPresenter::_showPendingPresentations()
{
    const core::TaskScope::Token alive = _scope.token();
    const std::shared_ptr<NativeTransferPlatform> platform = _attentionPlatform;
    const std::shared_ptr<IncomingTransferDialogHost> dialogs = _dialogs;
    // What the shows wait for; completed also when the presenter goes away meanwhile.
    channel::OneShotEvent sequence = *_presentationRun;
    while (_pendingPresentation) {
        std::shared_ptr<IncomingTransferPresentation> presentation = std::exchange(_pendingPresentation, nullptr);
        const QString offerId = presentation->offer.offerId;
        _activeOfferId = offerId;
        _closingActiveDialog = false;

        channel::OneShotEvent attention;
        _scope.spawn(runThenSet(_requestAttention(platform), attention),
                     QStringLiteral("DialogIncomingTransferPresenter.attention"));
        std::exception_ptr failure;
        try {
            co_await dialogs->showDialog(std::move(presentation));
        } catch (...) {
            failure = std::current_exception();
        }
        co_await attention;
        co_await _cancelAttention(platform);
        if (!alive) {
            if (failure)
                sequence.fail(failure);
            else
                sequence.set({});
            co_return;
        }
        if (failure) {
            if (_activeOfferId == offerId)
                _activeOfferId.reset();
            _closingActiveDialog = false;
            // A presentation still waiting stays waiting until the next show.
            channel::OneShotEvent run = *std::exchange(_presentationRun, std::nullopt);
            run.fail(failure);
            co_return;
        }
    }
    _activeOfferId.reset();
    _closingActiveDialog = false;
    channel::OneShotEvent run = *std::exchange(_presentationRun, std::nullopt);
    run.set({});
}

QCoro::Task<void> DialogIncomingTransferPresenter::_requestAttention(std::shared_ptr<NativeTransferPlatform> platform)
{
    try {
        co_await platform->requestIncomingTransferAttention();
    } catch (...) {
        qCWarning(lcTransferServices).noquote()
            << QStringLiteral("接收提醒触发失败：") + core::describeException(std::current_exception());
    }
}

QCoro::Task<void> DialogIncomingTransferPresenter::_cancelAttention(std::shared_ptr<NativeTransferPlatform> platform)
{
    try {
        co_await platform->cancelIncomingTransferAttention();
    } catch (...) {
        qCWarning(lcTransferServices).noquote()
            << QStringLiteral("接收提醒取消失败：") + core::describeException(std::current_exception());
    }
}

} // namespace wendro::peer_transfer
