#pragma once

// The receiving side of Quick Text: each new text that the Quick Text rules accept goes to the
// clipboard, with a toast.
#include "core/lifetime_guard.h"
#include "core/serial_chain.h"
#include "core/subscription.h"
#include "infrastructure/presence/peer_presence_repository.h"
#include "l10n/app_l10n.h"

#include <QCoroTask>
#include <QList>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>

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
    bool isRemembered(const QString &requestId) const { return _rememberedSet.contains(requestId); }
    void remember(const QString &requestId);

    std::shared_ptr<PeerPresenceRepository> _repository;
    std::shared_ptr<ClipboardWriter> _clipboard;
    std::shared_ptr<ToastPresenter> _toasts;
    Messages _messages;
    QList<QString> _rememberedOrder;
    QSet<QString> _rememberedSet;
    core::SerialChain _queue;
    core::Subscription<IncomingQuickText> _texts;
    bool _listening = false;
    bool _disposed = false;
    core::LifetimeGuard _lifetime;
};

} // namespace wendro::peer_transfer
