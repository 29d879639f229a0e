#include "quick_text_coordinator.h"
#include "presence_logging.h"

#include "core/error_reporter.h"
#include "core/errors.h"
#include "infrastructure/transfer_records/quick_text_rules.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLoggingCategory>

namespace wendro::peer_transfer {

void WaylandSelectionGate::setActive(bool active)
{
    _active = active;
    _pressedSinceActive = false;
}

void WaylandSelectionGate::notePress()
{
    if (!_active)
        return;
    _pressedSinceActive = true;
    if (auto ready = std::exchange(_ready, {}))
        ready();
}

GuiClipboardWriter::GuiClipboardWriter()
{
    auto *application = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
    _wayland = application && QGuiApplication::platformName().startsWith(QStringLiteral("wayland"));
    if (!_wayland)
        return;
    _gate.setActive(QGuiApplication::applicationState() == Qt::ApplicationActive);
    connect(application, &QGuiApplication::applicationStateChanged, this,
            [this](Qt::ApplicationState state) { _gate.setActive(state == Qt::ApplicationActive); });
    application->installEventFilter(this);
}

bool GuiClipboardWriter::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::KeyPress:
    case QEvent::TouchBegin:
    case QEvent::TabletPress:
        // Every press reaches the application's filter once per object it is sent to; only
        // the one sent to a window is the input event itself.
        if (watched->isWindowType())
            _gate.notePress();
        break;
    default:
        break;
    }
    return false;
}

void GuiClipboardWriter::setPlainText(const QString &text)
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    if (!clipboard)
        throw core::PlatformException(QStringLiteral("clipboard_unavailable"), QStringLiteral("no system clipboard"));
    if (_wayland && !_gate.writable())
        throw core::PlatformException(QStringLiteral("clipboard_needs_input"),
                                      QStringLiteral("the Wayland compositor takes no clipboard write from a window the user has not used since it was last activated"));
    clipboard->setText(text, QClipboard::Clipboard);
}

void GuiClipboardWriter::notifyWhenWritable(std::function<void()> ready)
{
    if (_wayland)
        _gate.notifyWhenWritable(std::move(ready));
}

QuickTextCoordinator::QuickTextCoordinator(std::shared_ptr<PeerPresenceRepository> repository,
                                           std::shared_ptr<ClipboardWriter> clipboard,
                                           std::shared_ptr<ToastPresenter> toasts, Messages messages)
    : _repository(std::move(repository)), _clipboard(std::move(clipboard)), _toasts(std::move(toasts)),
      _messages(std::move(messages))
{
}

QuickTextCoordinator::~QuickTextCoordinator()
{
    _scope.end();
    _disposed = true;
}

void QuickTextCoordinator::start()
{
    if (_disposed || _listening)
        return;
    _listening = true;
    _texts = _repository->watchIncomingQuickTexts();
    _scope.spawn(listen(), QStringLiteral("QuickTextCoordinator.listen"));
}

QCoro::Task<void> QuickTextCoordinator::listen()
{
    // The subscription ends the loop when dispose cancels it or the coordinator is destroyed;
    // `this` is used only while `alive` says so.
    const core::TaskScope::Token alive = _scope.token();
    try {
        while (std::optional<IncomingQuickText> text = co_await _texts.next()) {
            if (!alive)
                co_return;
            if (!_disposed && !isRemembered(text->requestId))
                schedule(std::move(*text));
        }
    } catch (...) {
        if (alive)
            qCWarning(lcQuickText).noquote()
                << QStringLiteral("[QuickText] 接收数据流异常：") + core::describeException(std::current_exception());
    }
}

void QuickTextCoordinator::schedule(IncomingQuickText text)
{
    // The step runs when its turn comes, which may be after the coordinator went away; a
    // duplicate queued before the first copy finished finds its id remembered by then.
    auto step = [this, alive = _scope.token(), item = std::move(text)]() -> QCoro::Task<void> {
        if (alive)
            co_await copy(item);
    };
    _scope.spawn(_queue.run(std::move(step)), QStringLiteral("QuickTextCoordinator.copy"));
}

QCoro::Task<void> QuickTextCoordinator::copy(IncomingQuickText text)
{
    if (_disposed || isRemembered(text.requestId))
        co_return;
    if (!QuickTextRules::isAcceptableIncoming(text.text)) {
        qCInfo(lcQuickText).noquote() << QStringLiteral("[QuickText] 忽略无效文本：requestId=") + text.requestId;
        co_return;
    }
    try {
        _clipboard->setPlainText(text.text);
    } catch (const core::PlatformException &error) {
        qCWarning(lcQuickText).noquote()
            << QStringLiteral("[QuickText] 写入剪贴板失败：") + error.code() + u' ' + error.message();
        _toasts->showFailure(_messages().quickTextCopyFailed());
        keepUnwritten(std::move(text));
        co_return;
    } catch (...) {
        qCWarning(lcQuickText).noquote() << QStringLiteral("[QuickText] 写入剪贴板出现未预期异常：")
                + core::describeException(std::current_exception()) + u'\n';
        _toasts->showFailure(_messages().quickTextCopyFailed());
        keepUnwritten(std::move(text));
        co_return;
    }
    // Whatever failed before is older than what the clipboard holds now.
    _unwritten.reset();
    remember(text.requestId);
    _toasts->showSuccess(_messages().quickTextCopied(text.peer.displayName));
}

void QuickTextCoordinator::keepUnwritten(IncomingQuickText text)
{
    // Only the newest: an older text would replace it on the clipboard.
    _unwritten = std::move(text);
    _clipboard->notifyWhenWritable([this, alive = _scope.token()] {
        if (!alive || _disposed || !_unwritten)
            return;
        IncomingQuickText again = std::move(*_unwritten);
        _unwritten.reset();
        if (!isRemembered(again.requestId))
            schedule(std::move(again));
    });
}

void QuickTextCoordinator::remember(const QString &requestId)
{
    _rememberedSet.insert(requestId);
    _rememberedOrder.append(requestId);
    while (_rememberedOrder.size() > kRememberedIds)
        _rememberedSet.remove(_rememberedOrder.takeFirst());
}

QCoro::Task<void> QuickTextCoordinator::dispose()
{
    if (_disposed)
        co_return;
    _disposed = true;
    _unwritten.reset();
    _texts.cancel();
    co_await _queue.idle();
    co_await _scope.close();
    _rememberedOrder.clear();
    _rememberedSet.clear();
}

} // namespace wendro::peer_transfer
