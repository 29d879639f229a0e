#pragma once

// The receiving side of Quick Text: each new text that the Quick Text rules accept goes to the
// clipboard, with a toast. They go at most once a show interval: texts that arrive faster are
// coalesced, the newest one shown when the interval is over, so that neither the clipboard nor
// the toasts change faster than a person can read them, however many devices send.
#include "core/serial_chain.h"
#include "core/subscription.h"
#include "core/task_scope.h"
#include "infrastructure/presence/peer_presence_repository.h"
#include "l10n/app_l10n.h"

#include <QCoroTask>
#include <QElapsedTimer>
#include <QList>
#include <QSet>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace wendro::peer_transfer {

// The system clipboard. A refused write throws core::PlatformException.
class ClipboardWriter {
public:
    virtual ~ClipboardWriter() = default;
    virtual void setPlainText(const QString &text) = 0;
};

class GuiClipboardWriter : public ClipboardWriter {
public:
    void setPlainText(const QString &text) override;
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
    // The shortest time between two texts shown (a clipboard write and its toast).
    static constexpr std::chrono::milliseconds kShowInterval{1000};

    using Messages = std::function<const l10n::AppLocalizations &()>;

    QuickTextCoordinator(std::shared_ptr<PeerPresenceRepository> repository, std::shared_ptr<ClipboardWriter> clipboard,
                         std::shared_ptr<ToastPresenter> toasts, Messages messages = &l10n::appL10n,
                         std::chrono::milliseconds showInterval = kShowInterval);
    ~QuickTextCoordinator();

    // Listens to the incoming Quick Texts; once only.
    void start();
    // Stops handling texts, waits for the copy under way and forgets the remembered ids.
    QCoro::Task<void> dispose();
    bool isDisposed() const { return _disposed; }

private:
    QCoro::Task<void> listen();
    QCoro::Task<void> copy(IncomingQuickText text);
    // Shows `text` now if the interval since the last one is over, else keeps it (in place of
    // one kept before) until it is.
    void schedule(IncomingQuickText text);
    void showPending();
    bool isRemembered(const QString &requestId) const { return _rememberedSet.contains(requestId); }
    void remember(const QString &requestId);

    std::shared_ptr<PeerPresenceRepository> _repository;
    std::shared_ptr<ClipboardWriter> _clipboard;
    std::shared_ptr<ToastPresenter> _toasts;
    Messages _messages;
    QList<QString> _rememberedOrder;
    QSet<QString> _rememberedSet;
    std::chrono::milliseconds _showInterval;
    std::optional<IncomingQuickText> _pending;
    QElapsedTimer _sinceShown;
    QTimer _showTimer;
    core::SerialChain _queue;
    core::Subscription<IncomingQuickText> _texts;
    bool _listening = false;
    bool _disposed = false;
    core::TaskScope _scope;
};

} // namespace wendro::peer_transfer
