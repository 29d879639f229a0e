#pragma once

// Drains the shared-file inbox, keeps the newest shared file as pending and announces it. On a
// host without a share function (the desktop) start() does nothing, so the coordinator stays
// idle: refresh() completes at once and nothing is pending. The drains belong to its task scope:
// dispose waits for them, and a file a drain takes once the coordinator is disposed or gone is
// given back to the host.
// moc cannot parse the coroutine headers and needs none of their declarations.
#ifndef Q_MOC_RUN
#include "core/serial_chain.h"
#include "core/task_scope.h"
#include "modules/peer_transfer/services/shared_file_inbox.h"
#endif

#include "core/app_lifecycle.h"

#include <QObject>

#include <functional>
#include <memory>
#include <optional>

namespace wendro::peer_transfer {

using core::AppLifecycleState;

class SharedFileCoordinator : public QObject {
    Q_OBJECT

public:
    // Gives a source token back to the host (the transfer session repository's releaseSource).
    using ReleaseSource = std::function<QCoro::Task<void>(TransferFile)>;

    // `hostSharesFiles` says whether the host has a share function at all; only then does
    // start() start.
    SharedFileCoordinator(std::shared_ptr<SharedFileInbox> inbox, ReleaseSource releaseSource, bool hostSharesFiles = false,
                          QObject *parent = nullptr);
    ~SharedFileCoordinator() override;

    void start();
    bool isStarted() const { return _started; }
    bool isDisposed() const { return _disposed; }

    // The pending file, which is cleared; nothing when none.
    std::optional<TransferFile> claimPendingFile();
    bool hasPendingFile() const { return _pending.has_value(); }
    // Completes when the drain scheduled by this call has ended.
    QCoro::Task<void> refresh();
    void didChangeAppLifecycleState(AppLifecycleState state);
    QCoro::Task<void> dispose();

Q_SIGNALS:
    // One per shared file taken from the inbox; delivered synchronously.
    void changes();

private:
    QCoro::Task<void> drain();
    void scheduleNavigation();

    std::shared_ptr<SharedFileInbox> _inbox;
    ReleaseSource _releaseSource;
    bool _hostSharesFiles;
    std::optional<TransferFile> _pending;
    core::SerialChain _drains;
    bool _started = false;
    bool _disposed = false;
    core::TaskScope _scope;
};

} // namespace wendro::peer_transfer
