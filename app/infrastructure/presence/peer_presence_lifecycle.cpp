#include "peer_presence_lifecycle.h"
#include "presence_logging.h"

#include "core/error_reporter.h"
#include "core/errors.h"
#include "infrastructure/presence/device_alias_rules.h"

#include <QLoggingCategory>
#include <QSysInfo>

#include <chrono>

namespace wendro::peer_transfer {

namespace {

QString flag(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

QString onOff(bool value)
{
    return value ? QStringLiteral("开启") : QStringLiteral("关闭");
}

QString platformLabel()
{
    return QString::fromLatin1(PeerPresenceLifecycle::kPlatformLabel);
}

void log(const QString &line)
{
    qCInfo(lcPresenceLifecycle).noquote() << line;
}

} // namespace

qint64 PeerPresenceLifecycle::steadyMicroseconds()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

QString PeerPresenceLifecycle::systemHostName()
{
    return QSysInfo::machineHostName();
}

void PeerPresenceLifecycle::observeState(QObject *context, std::function<void()> changed)
{
    connect(this, &PeerPresenceLifecycle::receiveEnabledChanged, context, changed);
    connect(this, &PeerPresenceLifecycle::activeChanged, context, changed);
    connect(this, &PeerPresenceLifecycle::deviceNameChanged, context, changed);
    connect(this, &PeerPresenceLifecycle::aliasIsCustomChanged, context, changed);
}

PeerPresenceLifecycle::PeerPresenceLifecycle(std::shared_ptr<PeerPresenceRepository> repository,
                                             std::shared_ptr<core::PreferencesStore> preferences,
                                             DisposeAllServices disposeAllServices,
                                             std::shared_ptr<network::NetworkInterfaceService> networkInterfaces,
                                             std::shared_ptr<core::AppLifecycleSource> appLifecycle, HostName hostName,
                                             Clock clock)
    : _repository(std::move(repository)), _preferences(std::move(preferences)),
      _disposeAllServices(std::move(disposeAllServices)), _networkInterfaces(std::move(networkInterfaces)),
      _appLifecycle(std::move(appLifecycle)), _hostName(std::move(hostName)), _clock(std::move(clock))
{
}

PeerPresenceLifecycle::~PeerPresenceLifecycle()
{
    _scope.end();
    disconnect(_lifecycleConnection);
}

void PeerPresenceLifecycle::onStart()
{
    if (_disposed)
        return;
    loadReceiveSwitch();
    if (_appLifecycle) {
        _lifecycleConnection = connect(_appLifecycle.get(), &core::AppLifecycleSource::stateChanged, this,
                                       [this](core::AppLifecycleState state) { didChangeAppLifecycleState(state); });
    }
    if (_networkInterfaces) {
        _networkChanges = _networkInterfaces->watchNetworkChanges();
        _scope.spawn(followNetworkChanges(), QStringLiteral("PeerPresenceLifecycle.networkChanges"));
    }
    log(QStringLiteral("[Presence:App] 生命周期初始化：平台=") + platformLabel() + QStringLiteral(" 支持接收=") +
        flag(receiveSupported()) + QStringLiteral(" 接收开关=") + flag(_receiveEnabled));
    _scope.spawn(start(), QStringLiteral("PeerPresenceLifecycle.start"));
}

QCoro::Task<void> PeerPresenceLifecycle::followNetworkChanges()
{
    // Ended by dispose, which cancels the subscription, or by the destructor; `this` is used
    // only while `alive` says so.
    const core::TaskScope::Token alive = _scope.token();
    while (co_await _networkChanges.next()) {
        if (!alive)
            co_return;
        if (!_wanted || _disposed)
            continue;
        log(QStringLiteral("[Presence:App] 检测到本机网卡变化，准备重启设备发现"));
        _scope.spawn(restart(), QStringLiteral("PeerPresenceLifecycle.restart"));
    }
}

QCoro::Task<void> PeerPresenceLifecycle::onClose()
{
    return disposeLifecycle();
}

void PeerPresenceLifecycle::loadReceiveSwitch()
{
    if (_receiveSwitchLoaded)
        return;
    _receiveSwitchLoaded = true;
    setReceiveEnabledValue(_preferences->getBool(QLatin1StringView(kReceiveEnabledKey)).value_or(true));
}

QCoro::Task<void> PeerPresenceLifecycle::start()
{
    if (_disposed)
        co_return;
    loadReceiveSwitch();
    _wanted = true;
    log(QStringLiteral("[Presence:App] 生命周期请求启动：当前活跃=") + flag(_active));
    channel::OneShot<RunOutcome> run = scheduleReconcile();
    co_await awaitRun(std::move(run));
}

QCoro::Task<void> PeerPresenceLifecycle::restart()
{
    if (_disposed)
        co_return;
    loadReceiveSwitch();
    _wanted = true;
    _restartRequested = true;
    log(QStringLiteral("[Presence:App] 生命周期请求重启：当前活跃=") + flag(_active));
    channel::OneShot<RunOutcome> run = scheduleReconcile();
    co_await awaitRun(std::move(run));
}

QCoro::Task<void> PeerPresenceLifecycle::awaitRun(channel::OneShot<RunOutcome> run)
{
    const RunOutcome outcome = co_await run;
    if (outcome.error)
        std::rethrow_exception(outcome.error);
}

bool PeerPresenceLifecycle::workDue() const
{
    return _active != _wanted || _restartRequested || _browsingRefreshRequested;
}

channel::OneShot<PeerPresenceLifecycle::RunOutcome> PeerPresenceLifecycle::scheduleReconcile()
{
    // The running pass reads the flags afresh on every turn, so a later request is served by it.
    if (_pendingRun)
        return *_pendingRun;
    channel::OneShot<RunOutcome> run;
    const quint64 runId = ++_runIds;
    _pendingRun = run;
    _pendingRunId = runId;
    _scope.spawn(driveRun(run, runId), QStringLiteral("PeerPresenceLifecycle.reconcile"));
    return run;
}

QCoro::Task<void> PeerPresenceLifecycle::driveRun(channel::OneShot<RunOutcome> run, quint64 runId)
{
    const core::TaskScope::Token alive = _scope.token();
    RunOutcome outcome;
    try {
        co_await reconcile();
    } catch (...) {
        outcome.error = std::current_exception();
    }
    if (!alive)
        co_return;
    if (_pendingRun && _pendingRunId == runId)
        _pendingRun.reset();
    // A failed run is not repeated until the next request.
    if (!outcome.error && !_disposed && workDue())
        scheduleReconcile();
    run.set(outcome);
}

QCoro::Task<void> PeerPresenceLifecycle::reconcile()
{
    const core::TaskScope::Token alive = _scope.token();
    std::shared_ptr<PeerPresenceRepository> repository = _repository;
    while (!_disposed) {
        if (!workDue())
            co_return;
        if (_restartRequested) {
            _restartRequested = false;
            if (_active) {
                log(QStringLiteral("[Presence:App] 网卡或扫描配置变化，停止旧 Presence"));
                co_await repository->stopPresence();
                if (!alive)
                    co_return;
                setActive(false);
            }
            continue;
        }
        if (_active && _browsingRefreshRequested) {
            _browsingRefreshRequested = false;
            if (_networkInterfaces) {
                std::shared_ptr<network::NetworkInterfaceService> interfaces = _networkInterfaces;
                co_await interfaces->refresh();
                if (!alive)
                    co_return;
            }
            if (_disposed || !_wanted || _restartRequested)
                continue;
            log(QStringLiteral("[Presence:App] 桌面端后台较久后恢复前台，重新建立设备扫描"));
            co_await repository->stopBrowsing();
            if (!alive)
                co_return;
            if (!_disposed && _wanted && !_restartRequested)
                co_await repository->startBrowsing();
            if (!alive)
                co_return;
            continue;
        }
        _browsingRefreshRequested = false;
        if (!_wanted || _active)
            // Presence is stopped only by a restart request or at shutdown; nothing else is due.
            co_return;
        log(QStringLiteral("[Presence:App] 开始启动 Presence：平台=") + platformLabel() + QStringLiteral(" 接收开关=") +
            flag(_receiveEnabled));
        const QString name = co_await resolveDeviceName();
        if (!alive)
            co_return;
        co_await repository->startPresence(name, kPlatform, _receiveEnabled);
        if (!alive)
            co_return;
        log(QStringLiteral("[Presence:App] 请求启动应用级设备扫描"));
        co_await repository->startBrowsing();
        if (!alive)
            co_return;
        setActive(true);
        log(QStringLiteral("[Presence:App] Presence 已进入活跃状态"));
    }
}

void PeerPresenceLifecycle::didChangeAppLifecycleState(core::AppLifecycleState state)
{
    _lastLifecycleState = state;
    log(QStringLiteral("[Presence:App] 应用生命周期变化：状态=") + core::appLifecycleStateName(state) +
        QStringLiteral(" 前台系统操作数=") + QString::number(_foregroundOperations));
    switch (state) {
    case core::AppLifecycleState::resumed:
        if (_leftForegroundAt) {
            const qint64 away = _clock() - *_leftForegroundAt;
            _leftForegroundAt.reset();
            if (away >= kLongAbsenceMicros)
                _browsingRefreshRequested = true;
        }
        _scope.spawn(start(), QStringLiteral("PeerPresenceLifecycle.start"));
        break;
    case core::AppLifecycleState::detached:
        // Not one of the scope's tasks: the disposal closes the scope and waits for all of them.
        core::runDetached(disposeLifecycle(), QStringLiteral("PeerPresenceLifecycle.disposeLifecycle"));
        break;
    case core::AppLifecycleState::inactive:
    case core::AppLifecycleState::hidden:
    case core::AppLifecycleState::paused:
        if (!_leftForegroundAt)
            _leftForegroundAt = _clock();
        break;
    }
}

QCoro::Task<void> PeerPresenceLifecycle::setReceiveEnabled(bool enabled)
{
    const quint64 number = ++_receiveRequests;
    log(QStringLiteral("[Presence:App] 接收开关请求入队：序号=") + QString::number(number) + QStringLiteral(" 平台=") +
        platformLabel() + QStringLiteral(" 目标=") + onOff(enabled));
    // The step runs when its turn comes, which may be after the lifecycle went away.
    auto step = [this, alive = _scope.token(), number, enabled]() -> QCoro::Task<void> {
        if (alive)
            co_await receiveStep(number, enabled);
    };
    co_await _receiveQueue.run(step);
}

QCoro::Task<void> PeerPresenceLifecycle::receiveStep(quint64 number, bool enabled)
{
    const core::TaskScope::Token alive = _scope.token();
    std::shared_ptr<core::PreferencesStore> preferences = _preferences;
    const QString key = QString::fromLatin1(kReceiveEnabledKey);
    const bool previous = _receiveEnabled;
    const std::optional<bool> storedPrevious = preferences->getBool(key);
    setReceiveEnabledValue(enabled);
    std::exception_ptr failure;
    try {
        const bool stored = co_await preferences->setBool(key, enabled);
        if (!alive)
            co_return;
        // The switch shown must not differ from the one kept: a write that did not happen is
        // a failure like any other and is rolled back.
        if (!stored)
            throw core::StateError(QStringLiteral("无法保存接收开关"));
        log(QStringLiteral("[Presence:App] 接收开关开始执行：序号=") + QString::number(number) + QStringLiteral(" 平台=") +
            platformLabel() + QStringLiteral(" 原状态=") + onOff(previous) + QStringLiteral(" 目标=") + onOff(enabled) +
            QStringLiteral(" active=") + flag(_active));
        if (_pendingRun) {
            channel::OneShot<RunOutcome> run = *_pendingRun;
            co_await awaitRun(std::move(run));
            if (!alive)
                co_return;
        }
        // While inactive the next start passes the stored switch.
        if (_active) {
            std::shared_ptr<PeerPresenceRepository> repository = _repository;
            co_await repository->setReceiveEnabled(enabled);
            if (!alive)
                co_return;
        }
        log(QStringLiteral("[Presence:App] 接收开关执行完成：序号=") + QString::number(number) + QStringLiteral(" 平台=") +
            platformLabel() + QStringLiteral(" 最终=") + onOff(_receiveEnabled));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return;
    log(QStringLiteral("[Presence:App] 接收开关执行失败并回滚：序号=") + QString::number(number) + QStringLiteral(" error=") +
        core::describeException(failure));
    setReceiveEnabledValue(previous);
    bool restored = false;
    if (storedPrevious)
        restored = co_await preferences->setBool(key, *storedPrevious);
    else
        restored = co_await preferences->remove(key);
    if (alive && !restored)
        qCWarning(lcPresenceLifecycle).noquote()
            << QStringLiteral("[Presence:App] 接收开关回滚时无法恢复保存的设置：序号=") + QString::number(number);
    std::rethrow_exception(failure);
}

QCoro::Task<QString> PeerPresenceLifecycle::resolveDeviceName()
{
    if (_resolvedName) {
        QString cached = *_resolvedName;
        co_return cached;
    }
    auto lookUp = [this]() { return lookUpDeviceName(); };
    QString name = co_await _nameLookup.run(lookUp);
    co_return name;
}

QCoro::Task<QString> PeerPresenceLifecycle::lookUpDeviceName()
{
    const core::TaskScope::Token alive = _scope.token();
    std::shared_ptr<core::PreferencesStore> preferences = _preferences;
    const quint64 generation = _nameGeneration.current();
    const QString key = QString::fromLatin1(kDeviceAliasKey);
    const std::optional<QString> alias = preferences->getString(key);
    if (alias && !DeviceAliasRules::validationError(*alias)) {
        const QString name = alias->trimmed();
        _resolvedName = name;
        setDeviceName(name, true);
        co_return name;
    }
    if (preferences->containsKey(key)) {
        const bool removed = co_await preferences->remove(key);
        if (!alive)
            co_return QString();
        if (!removed)
            qCWarning(lcPresenceLifecycle).noquote() << QStringLiteral("[Presence:App] 无法删除无效的本机名称");
    }
    QString hostName = _hostName ? _hostName().trimmed() : QString();
    if (hostName.isEmpty())
        hostName = QString::fromLatin1(DeviceAliasRules::kFallbackName);
    const QString name = DeviceAliasRules::safeFallback(hostName);
    // A name saved or restored meanwhile stays in force.
    if (!_nameGeneration.isCurrent(generation) && _resolvedName) {
        QString current = *_resolvedName;
        co_return current;
    }
    _resolvedName = name;
    setDeviceName(name, false);
    co_return name;
}

QCoro::Task<void> PeerPresenceLifecycle::updateDeviceAlias(QString name)
{
    const core::TaskScope::Token alive = _scope.token();
    const QString trimmed = name.trimmed();
    if (const std::optional<QString> error = DeviceAliasRules::validationError(trimmed))
        throw core::ArgumentError(*error);
    const QString current = co_await resolveDeviceName();
    if (!alive)
        co_return;
    if (_aliasIsCustom && current == trimmed)
        co_return;
    std::shared_ptr<core::PreferencesStore> preferences = _preferences;
    const QString key = QString::fromLatin1(kDeviceAliasKey);
    const bool stored = co_await preferences->setString(key, trimmed);
    if (!alive)
        co_return;
    if (!stored)
        throw core::StateError(QStringLiteral("无法保存本机名称"));
    _nameGeneration.invalidate();
    _resolvedName = trimmed;
    setDeviceName(trimmed, true);
    if (_wanted)
        co_await restart();
}

QCoro::Task<void> PeerPresenceLifecycle::restoreSystemDeviceName()
{
    const core::TaskScope::Token alive = _scope.token();
    std::shared_ptr<core::PreferencesStore> preferences = _preferences;
    const QString key = QString::fromLatin1(kDeviceAliasKey);
    if (preferences->containsKey(key)) {
        const bool removed = co_await preferences->remove(key);
        if (!alive)
            co_return;
        if (!removed)
            throw core::StateError(QStringLiteral("无法恢复系统名称"));
    }
    _nameGeneration.invalidate();
    _resolvedName.reset();
    setDeviceName(_deviceName, false);
    co_await resolveDeviceName();
    if (!alive)
        co_return;
    if (_wanted)
        co_await restart();
}

QCoro::Task<void> PeerPresenceLifecycle::keepPresenceWhile(std::function<QCoro::Task<void>()> action)
{
    if (_disposed) {
        co_await action();
        co_return;
    }
    const core::TaskScope::Token alive = _scope.token();
    ++_foregroundOperations;
    log(QStringLiteral("[Presence:App] 前台系统操作开始：数量=") + QString::number(_foregroundOperations));
    std::exception_ptr failure;
    try {
        co_await action();
    } catch (...) {
        failure = std::current_exception();
    }
    if (alive) {
        --_foregroundOperations;
        const QString state =
            _lastLifecycleState ? core::appLifecycleStateName(*_lastLifecycleState) : QStringLiteral("null");
        log(QStringLiteral("[Presence:App] 前台系统操作结束：数量=") + QString::number(_foregroundOperations) +
            QStringLiteral(" 生命周期=") + state);
    }
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<void> PeerPresenceLifecycle::disposeLifecycle()
{
    if (_disposal) {
        channel::OneShotEvent done = *_disposal;
        co_await done;
        co_return;
    }
    channel::OneShotEvent done;
    _disposal = done;
    struct Finish {
        channel::OneShotEvent event;
        ~Finish() { event.set({}); }
    } finish{done};
    co_await dispose();
}

QCoro::Task<void> PeerPresenceLifecycle::dispose()
{
    const core::TaskScope::Token alive = _scope.token();
    _disposed = true;
    _wanted = false;
    _restartRequested = false;
    _browsingRefreshRequested = false;
    _leftForegroundAt.reset();
    // Both take effect at once: no later event reaches this service.
    disconnect(_lifecycleConnection);
    _networkChanges.cancel();

    std::exception_ptr failure;
    if (_pendingRun) {
        channel::OneShot<RunOutcome> run = *_pendingRun;
        const RunOutcome outcome = co_await run;
        if (!alive)
            co_return;
        failure = outcome.error;
    }
    co_await _receiveQueue.idle();
    if (!alive)
        co_return;
    setActive(false);

    std::shared_ptr<PeerPresenceRepository> repository = _repository;
    DisposeAllServices disposeAllServices = _disposeAllServices;
    try {
        co_await repository->dispose();
    } catch (...) {
        failure = std::current_exception();
    }
    // The shutdown sequence runs whatever the repository's dispose gave.
    if (disposeAllServices) {
        try {
            co_await disposeAllServices();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // The work started here has ended with the last pass or ends now: nothing starts another.
    co_await _scope.close();
    if (failure)
        std::rethrow_exception(failure);
}

void PeerPresenceLifecycle::setReceiveEnabledValue(bool value)
{
    if (_receiveEnabled == value)
        return;
    _receiveEnabled = value;
    Q_EMIT receiveEnabledChanged();
}

void PeerPresenceLifecycle::setActive(bool value)
{
    if (_active == value)
        return;
    _active = value;
    Q_EMIT activeChanged();
}

void PeerPresenceLifecycle::setDeviceName(const QString &name, bool custom)
{
    if (_deviceName != name) {
        _deviceName = name;
        Q_EMIT deviceNameChanged();
    }
    if (_aliasIsCustom != custom) {
        _aliasIsCustom = custom;
        Q_EMIT aliasIsCustomChanged();
    }
}

} // namespace wendro::peer_transfer
