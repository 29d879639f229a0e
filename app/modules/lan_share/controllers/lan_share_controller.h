#pragma once

// The state of the Link Sharing page: the offered addresses, the picked file or folder, its
// preparation, the running link with its countdown and downloads. It hands every server snapshot
// to the download history, which writes the rows. Lives from the first visit of the page until
// the application shuts down.
#ifndef Q_MOC_RUN
#include "core/dialog_relay.h"
#include "core/clock.h"
#include "core/repeating_timer.h"
#include "core/serial_chain.h"
#include "core/service_registry.h"
#include "core/task_scope.h"
#include "infrastructure/history_store/transfer_history_repository.h"
#include "infrastructure/transfer/native_file_picker.h"
#include "l10n/app_l10n.h"
#include "modules/lan_share/services/lan_network_address_repository.h"
#include "modules/lan_share/services/lan_share_download_history.h"
#include "modules/lan_share/services/lan_share_server.h"
#include "modules/lan_share/services/lan_share_source_repository.h"

#include <QCoroTask>
#endif
#include "lan_share_rows.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace wendro::lan_share {

enum class LanShareStage { idle, preparing, active, stopped, expired, failed };
QString lanShareStageName(LanShareStage stage);

// What a pick gave: a file, nothing (the user cancelled) or a failure; `closed` when the
// controller closed while the picker was open.
using LanSharePickAnswer = core::DialogAnswer<peer_transfer::TransferFile>;

// The countdown's one-second tick; tests drive their own.
using LanShareCountdownTimer = core::RepeatingTimer;
using QtLanShareCountdownTimer = core::QtRepeatingTimer;

// What the controller takes besides its services: texts, the wall clock, the countdown's tick,
// the clipboard and the snack bar.
struct LanShareControllerOptions {
    std::function<const l10n::AppLocalizations &()> messages = &l10n::appL10n;
    core::WallClock now = &core::systemTime;
    // The boot clock, which the countdown follows as the server's expiry does: a change of the
    // time of day moves neither.
    std::function<std::chrono::nanoseconds()> sinceBoot = &core::sinceBoot;
    // A one-second QTimer when none is given.
    std::shared_ptr<LanShareCountdownTimer> countdown;
    std::function<void(const QString &)> copyText;
    std::function<void(const QString &title, const QString &message)> notify;
};

class LanShareController : public QObject, public core::LifecycleService {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The link-sharing controller comes from its binding")
    Q_PROPERTY(QString stage READ stageName NOTIFY changed)
    Q_PROPERTY(bool hasSelectedSource READ hasSelectedSource NOTIFY changed)
    Q_PROPERTY(QString selectedSourceName READ selectedSourceName NOTIFY changed)
    Q_PROPERTY(bool selectedSourceIsFolder READ selectedSourceIsFolder NOTIFY changed)
    Q_PROPERTY(double selectedSourceSize READ selectedSourceSize NOTIFY changed)
    Q_PROPERTY(int selectedSourceFileCount READ selectedSourceFileCount NOTIFY changed)
    Q_PROPERTY(QList<wendro::lan_share::LanShareAddressRow> networkAddresses READ addressRows NOTIFY changed)
    Q_PROPERTY(QString selectedAddress READ selectedAddressText NOTIFY changed)
    Q_PROPERTY(bool isLoadingAddresses READ isLoadingAddresses NOTIFY changed)
    Q_PROPERTY(bool isPicking READ isPicking NOTIFY changed)
    Q_PROPERTY(bool isStopping READ isStopping NOTIFY changed)
    Q_PROPERTY(bool isReleasing READ isReleasing NOTIFY changed)
    Q_PROPERTY(double preparationProgress READ preparationProgress NOTIFY changed)
    Q_PROPERTY(QString preparationMessage READ preparationMessage NOTIFY changed)
    Q_PROPERTY(bool hasSelectedNetwork READ hasSelectedNetwork NOTIFY changed)
    Q_PROPERTY(bool selectedNetworkIsPrivate READ selectedNetworkIsPrivate NOTIFY changed)
    Q_PROPERTY(QString shareUrl READ shareUrl NOTIFY changed)
    Q_PROPERTY(bool hasSession READ hasSession NOTIFY changed)
    Q_PROPERTY(QString sessionFileName READ sessionFileName NOTIFY changed)
    Q_PROPERTY(double sessionSizeBytes READ sessionSizeBytes NOTIFY changed)
    // The address the link is offered on: the chosen network's, else the link's host.
    Q_PROPERTY(QString shareHost READ shareHost NOTIFY changed)
    Q_PROPERTY(QList<wendro::lan_share::LanShareDownloadRow> downloads READ downloadRows NOTIFY changed)
    Q_PROPERTY(double remainingSeconds READ remainingSeconds NOTIFY changed)
    Q_PROPERTY(QString message READ messageText NOTIFY changed)
    Q_PROPERTY(bool controlsEnabled READ controlsEnabled NOTIFY changed)
    Q_PROPERTY(bool isPreparing READ isPreparing NOTIFY changed)
    Q_PROPERTY(bool isActive READ isActive NOTIFY changed)

public:
    using Messages = std::function<const l10n::AppLocalizations &()>;
    using Clock = core::WallClock;
    using CopyText = std::function<void(const QString &)>;
    using Notify = std::function<void(const QString &title, const QString &message)>;

    static constexpr std::int64_t kFolderByteLimit = 9223372036854775807LL;

    using Options = LanShareControllerOptions;

    LanShareController(std::shared_ptr<peer_transfer::NativeFilePicker> picker,
                       std::shared_ptr<history::TransferHistoryRepository> history,
                       std::shared_ptr<LanNetworkAddressRepository> addresses, std::shared_ptr<LanShareServer> server,
                       std::shared_ptr<LanShareSourceRepository> sources, Options options = Options(), QObject *parent = nullptr);
    ~LanShareController() override;

    // Start hook: follows the server's snapshots and reads the addresses.
    void onStart() override;
    QCoro::Task<void> onClose() override;

    Q_INVOKABLE void selectAddress(const QString &address);
    Q_INVOKABLE void cancelPreparation();
    Q_INVOKABLE void requestRefreshNetworkAddresses();
    Q_INVOKABLE void requestPickFile();
    Q_INVOKABLE void requestPickMedia();
    Q_INVOKABLE void requestPickFolder();
    Q_INVOKABLE void requestClearSelectedSource();
    Q_INVOKABLE void requestStartShare();
    Q_INVOKABLE void requestStopShare();
    Q_INVOKABLE void requestCopyShareUrl();

    // Fails only with errors other than socket errors of the interface listing.
    QCoro::Task<void> refreshNetworkAddresses();
    QCoro::Task<void> pickFile();
    QCoro::Task<void> pickMedia();
    QCoro::Task<void> pickFolder();
    QCoro::Task<void> clearSelectedSource();
    QCoro::Task<void> startShare();
    QCoro::Task<void> stopShare();
    void copyShareUrl();
    // Once: writes the unfinished downloads as stopped, cancels what runs, disposes the server,
    // releases the owned source and waits until every operation it started has ended. Later
    // calls await the first.
    QCoro::Task<void> close();

    // The handler of every server snapshot (delivered synchronously by the server).
    void applyServerSnapshot(const LanShareServerSnapshot &snapshot);

    LanShareStage stage() const { return _stage; }
    const std::optional<peer_transfer::TransferFile> &selectedSource() const { return _selectedSource; }
    const QList<LanNetworkAddress> &networkAddresses() const { return _networkAddresses; }
    const std::optional<QString> &selectedAddress() const { return _selectedAddress; }
    std::optional<LanNetworkAddress> selectedNetwork() const;
    bool isLoadingAddresses() const { return _isLoadingAddresses; }
    bool isPicking() const { return _isPicking; }
    bool isStopping() const { return _isStopping; }
    bool isReleasing() const { return _isReleasing; }
    double preparationProgress() const { return _preparationProgress; }
    const QString &preparationMessage() const { return _preparationMessage; }
    const std::optional<LanShareSession> &session() const { return _session; }
    const QList<LanShareDownloadRecord> &downloads() const { return _downloads; }
    std::chrono::seconds remaining() const { return _remaining; }
    const std::optional<QString> &message() const { return _message; }
    bool controlsEnabled() const;
    bool isPreparing() const { return _stage == LanShareStage::preparing; }
    bool isActive() const { return _stage == LanShareStage::active; }
    bool isClosed() const { return _closed; }
    // The page's lists, one row per address and per download.
    QList<LanShareAddressRow> addressRows() const;
    QList<LanShareDownloadRow> downloadRows() const;

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<void> pickSource(std::function<QCoro::Task<std::optional<peer_transfer::TransferFile>>()> picker,
                                 QString invalidText);
    // One start of a link under way, handed from one of startShare's steps to the next: the
    // services it waits on, held so that they outlive the controller, and what it made so far.
    struct ShareRun {
        core::TaskScope::Token alive;
        std::shared_ptr<LanShareSourceRepository> sources;
        std::shared_ptr<LanShareServer> server;
        quint64 ticket = 0;
        peer_transfer::TransferFile source;
        LanNetworkAddress network;
        // What was made for the link and is not disposed yet, and whether a link serves it.
        std::optional<PreparedLanShareSource> made;
        bool served = false;
        // Whether this start is still the one shown.
        std::function<bool()> current;
    };
    // startShare's steps. `run` by reference: it lives in startShare's frame, which awaits each
    // step at once.
    // The address to share on; none, with the reason shown, without a source or an address.
    std::optional<LanNetworkAddress> _shareChoice();
    void _showSharePreparing(const peer_transfer::TransferFile &source);
    void _resetShareToIdle();
    QCoro::Task<void> _prepareAndServe(ShareRun &run);
    QCoro::Task<void> _serveShare(ShareRun &run, PreparedLanShareSource prepared);
    // Whether the controller is still there to show the failure.
    QCoro::Task<bool> _endFailedShare(ShareRun &run, std::exception_ptr failure);
    // What a start made for a link, given up without the controller.
    static QCoro::Task<void> giveUpShare(std::shared_ptr<LanShareSourceRepository> sources,
                                         std::shared_ptr<LanShareServer> server,
                                         std::optional<PreparedLanShareSource> made, bool served);
    QCoro::Task<void> stopShareBody(std::optional<QString> message);
    QCoro::Task<void> finishStoppedShare(LanShareStopReason reason);
    QCoro::Task<void> cleanupOwnedSource(bool clearSelection);
    QCoro::Task<void> releaseOwnedSource(bool clearSelection);
    QCoro::Task<void> closeBody();
    // Runs a page operation without making the page wait; its failure is logged as a warning.
    void startDetached(QCoro::Task<void> task, const QString &operation);
    void startCountdown(const LanShareSession &session);
    void cancelCountdown();
    void updateRemaining(const LanShareSession &session);
    // The link a snapshot's downloads belong to: the snapshot's own, else the one shown.
    std::optional<LanShareSession> linkOf(const LanShareServerSnapshot &snapshot) const;
    void recordDownloadOutcomes(const LanShareServerSnapshot &snapshot);
    void recordOpenDownloadsAsStopped();
    // lanShareErrorMessage in the current language.
    QString errorText(std::exception_ptr error) const;
    void setMessage(std::optional<QString> message);
    void notify() { Q_EMIT changed(); }

    QString stageName() const { return lanShareStageName(_stage); }
    bool hasSelectedSource() const { return _selectedSource.has_value(); }
    QString selectedSourceName() const { return _selectedSource ? _selectedSource->displayName : QString(); }
    bool selectedSourceIsFolder() const;
    qint64 selectedSourceSize() const { return _selectedSource ? _selectedSource->sizeBytes : 0; }
    int selectedSourceFileCount() const { return _selectedSource ? int(_selectedSource->files.size()) : 0; }
    bool hasSelectedNetwork() const { return selectedNetwork().has_value(); }
    bool selectedNetworkIsPrivate() const
    {
        const std::optional<LanNetworkAddress> network = selectedNetwork();
        return network && network->isPrivate;
    }
    bool hasSession() const { return _session.has_value(); }
    QString sessionFileName() const { return _session ? _session->fileName : QString(); }
    qint64 sessionSizeBytes() const { return _session ? _session->sizeBytes : 0; }
    QString shareHost() const;
    QString selectedAddressText() const { return _selectedAddress.value_or(QString()); }
    QString shareUrl() const { return _session ? _session->url : QString(); }
    qint64 remainingSeconds() const { return _remaining.count(); }
    QString messageText() const { return _message.value_or(QString()); }

    std::shared_ptr<peer_transfer::NativeFilePicker> _picker;
    std::shared_ptr<LanNetworkAddressRepository> _addresses;
    std::shared_ptr<LanShareServer> _server;
    std::shared_ptr<LanShareSourceRepository> _sources;
    Options _options;
    LanShareDownloadHistory _downloadHistory;

    LanShareStage _stage = LanShareStage::idle;
    std::optional<peer_transfer::TransferFile> _selectedSource;
    QList<LanNetworkAddress> _networkAddresses;
    std::optional<QString> _selectedAddress;
    bool _isLoadingAddresses = false;
    bool _isPicking = false;
    bool _isStopping = false;
    bool _isReleasing = false;
    double _preparationProgress = 0.0;
    QString _preparationMessage;
    std::optional<LanShareSession> _session;
    QList<LanShareDownloadRecord> _downloads;
    std::chrono::seconds _remaining{0};
    std::optional<QString> _message;

    core::TicketCounter _generation;
    bool _closed = false;
    bool _starting = false;
    std::optional<PreparedLanShareSource> _prepared;
    QMetaObject::Connection _snapshotConnection;
    core::SingleFlight<void> _cleanup;
    core::SingleFlight<void> _closing;
    std::optional<QString> _lastEndedSessionId;
    // The answer the running pick waits for.
    std::optional<channel::OneShot<LanSharePickAnswer>> _pendingPick;
    // The waits for pickers' dialogs, which close() does not await: a dialog may stay open
    // through the shutdown.
    core::TaskScope _dialogRelays;
    core::TaskScope _scope;
};

} // namespace wendro::lan_share
