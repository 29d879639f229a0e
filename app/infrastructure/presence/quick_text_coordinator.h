#pragma once

// The receiving side of Quick Text: each new text that the Quick Text rules accept goes to the
// clipboard, with a toast, one after the other in the order they arrive. Every text that arrives
// was acknowledged to its sender, so none is passed over; how fast they may come is the engine's
// to decide, before it acknowledges one.
#include "core/serial_chain.h"
#include "core/subscription.h"
#include "core/task_scope.h"
#include "infrastructure/presence/peer_presence_repository.h"
#include "l10n/app_l10n.h"

#include <QCoroTask>
#include <QObject>
#include <QList>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace wendro::peer_transfer {

// The system clipboard. A refused write throws core::PlatformException.
class ClipboardWriter {
public:
    virtual ~ClipboardWriter() = default;
    virtual void setPlainText(const QString &text) = 0;
    // Called (on the UI thread) when a write refused for want of the user's attention could
    // now be made; at most once per call of this.
    virtual void notifyWhenWritable(std::function<void()> ready) { }
};

// Whether a Wayland compositor will take the program's clipboard write. It takes a selection
// only with a fresh input serial: weston one newer than the current selection's, most others
// only from the client with the keyboard focus. Qt sends the serial of the last input event it
// had and reports the write as done whatever the compositor did with it. A write is trusted
// while the program is active and has had a press (key, button, touch) since it became so.
class WaylandSelectionGate {
public:
    void setActive(bool active);
    // A press in one of the program's windows; runs a waiting call-back.
    void notePress();
    bool writable() const { return _active && _pressedSinceActive; }
    void notifyWhenWritable(std::function<void()> ready) { _ready = std::move(ready); }

private:
    bool _active = false;
    bool _pressedSinceActive = false;
    std::function<void()> _ready;
};

// Qt's clipboard. On Wayland (native, not through XWayland) a write the compositor would
// ignore is refused as "clipboard_needs_input" instead, and notifyWhenWritable calls back at
// the next press in the program's window.
class GuiClipboardWriter : public QObject, public ClipboardWriter {
public:
    GuiClipboardWriter();
    void setPlainText(const QString &text) override;
    void notifyWhenWritable(std::function<void()> ready) override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    bool _wayland = false;
    WaylandSelectionGate _gate;
};

// The application's success and failure toasts.
class ToastPresenter {
public:
    virtual ~ToastPresenter() = default;
    virtual void showSuccess(const QString &message) = 0;
    virtual void showFailure(const QString &message) = 0;
};

class QuickTextCoordinator {
public:
    static constexpr int kRememberedIds = 256;

    using Messages = std::function<const l10n::AppLocalizations &()>;

    QuickTextCoordinator(std::shared_ptr<PeerPresenceRepository> repository, std::shared_ptr<ClipboardWriter> clipboard,
                         std::shared_ptr<ToastPresenter> toasts, Messages messages = &l10n::appL10n);
    ~QuickTextCoordinator();

    // Listens to the incoming Quick Texts; once only.
    void start();
    // Stops handling texts, waits for the copy under way and forgets the remembered ids.
    QCoro::Task<void> dispose();
    bool isDisposed() const { return _disposed; }

private:
    QCoro::Task<void> listen();
    QCoro::Task<void> copy(IncomingQuickText text);
    // Queues the copy of `text` behind those that arrived before it.
    void schedule(IncomingQuickText text);
    bool isRemembered(const QString &requestId) const { return _rememberedSet.contains(requestId); }
    void remember(const QString &requestId);
    void keepUnwritten(IncomingQuickText text);

    std::shared_ptr<PeerPresenceRepository> _repository;
    std::shared_ptr<ClipboardWriter> _clipboard;
    std::shared_ptr<ToastPresenter> _toasts;
    Messages _messages;
    QList<QString> _rememberedOrder;
    QSet<QString> _rememberedSet;
    // The newest text whose write failed, tried again when the clipboard says it can be written.
    std::optional<IncomingQuickText> _unwritten;
    core::SerialChain _queue;
    core::Subscription<IncomingQuickText> _texts;
    bool _listening = false;
    bool _disposed = false;
    core::TaskScope _scope;
};

} // namespace wendro::peer_transfer
