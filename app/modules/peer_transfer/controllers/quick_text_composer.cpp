#include "quick_text_composer.h"

#include "core/error_reporter.h"
#include "core/errors.h"
#include "infrastructure/presence/presence_logging.h"
#include "l10n/app_l10n.h"
#include "shell/custom_toast.h"

namespace wendro::peer_transfer {

using QuickTextRules::SendRefusal;

namespace {

QuickTextGroup groupRecord(const device_groups::DeviceGroup &group)
{
    QuickTextGroup record;
    record.valid = true;
    record.id = group.id;
    record.name = group.name;
    record.displayName = group.displayName();
    record.isDefault = group.isDefault;
    record.memberCount = group.memberCount;
    return record;
}

} // namespace

template<typename T>
void QuickTextComposer::assign(T &field, T value, void (QuickTextComposer::*changed)())
{
    if (field == value)
        return;
    field = std::move(value);
    Q_EMIT(this->*changed)();
    Q_EMIT derivedStateChanged();
}

QuickTextComposer::QuickTextComposer(Dependencies dependencies, const NearbyPeerListModel *nearby, QObject *parent)
    : QObject(parent), _deps(std::move(dependencies)), _nearby(nearby), _targetId(allDevicesTargetId())
{
    // The list is replaced in one reset whenever the nearby devices change.
    connect(_nearby, &QAbstractItemModel::modelReset, this, [this] { Q_EMIT derivedStateChanged(); });
}

QuickTextComposer::~QuickTextComposer()
{
    _scope.end();
    _closed = true;
    _groupChangesSubscription.cancel();
}

void QuickTextComposer::start()
{
    if (_started || _closed)
        return;
    _started = true;
    if (_deps.deviceGroupRepository) {
        _groupChangesSubscription = _deps.deviceGroupRepository->watchChanges();
        _scope.spawn(listenToGroupChanges(), QStringLiteral("QuickTextComposer.groupChanges"));
    }
    _scope.spawn(reloadGroups(), QStringLiteral("QuickTextComposer.reloadGroups"));
}

void QuickTextComposer::close()
{
    if (_closed)
        return;
    _closed = true;
    Q_EMIT derivedStateChanged();
    _editor.dispose();
    _groupChangesSubscription.cancel();
}

// ---- Observable values -------------------------------------------------------------------

void QuickTextComposer::updateText(const QString &text) { assign(_text, text, &QuickTextComposer::textChanged); }
void QuickTextComposer::setSending(bool value) { assign(_sending, value, &QuickTextComposer::sendingChanged); }
void QuickTextComposer::setTargetId(QString value) { assign(_targetId, std::move(value), &QuickTextComposer::targetIdChanged); }
void QuickTextComposer::setLoadingGroups(bool value)
{
    assign(_loadingGroups, value, &QuickTextComposer::loadingGroupsChanged);
}
void QuickTextComposer::setLoadingMembers(bool value)
{
    assign(_loadingMembers, value, &QuickTextComposer::loadingMembersChanged);
}
void QuickTextComposer::setGroupError(std::optional<QString> value)
{
    assign(_groupError, std::move(value), &QuickTextComposer::groupErrorChanged);
}
void QuickTextComposer::setMemberError(std::optional<QString> value)
{
    assign(_memberError, std::move(value), &QuickTextComposer::memberErrorChanged);
}
void QuickTextComposer::setMemberIds(QSet<QString> value)
{
    assign(_memberIds, std::move(value), &QuickTextComposer::memberIdsChanged);
}

QList<QuickTextGroup> QuickTextComposer::groupRecords() const
{
    QList<QuickTextGroup> records;
    records.reserve(_groups.size());
    for (const auto &group : _groups)
        records.append(groupRecord(group));
    return records;
}

QStringList QuickTextComposer::memberIdList() const
{
    QStringList ids(_memberIds.begin(), _memberIds.end());
    ids.sort();
    return ids;
}

QList<QuickTextTarget> QuickTextComposer::targetRecords() const
{
    QList<QuickTextTarget> records;
    for (const NearbyPeer &peer : targets()) {
        QuickTextTarget record;
        record.deviceId = peer.deviceId;
        record.displayName = peer.displayName;
        records.append(record);
    }
    return records;
}

QuickTextGroup QuickTextComposer::selectedGroupRecord() const
{
    std::optional<device_groups::DeviceGroup> group = selectedGroup();
    return group ? groupRecord(*group) : QuickTextGroup{};
}

QString QuickTextComposer::allDevicesTargetId() { return QString::fromLatin1(QuickTextRules::kAllOnlineDevicesTargetId); }

// ---- Derived values ----------------------------------------------------------------------

QList<NearbyPeer> QuickTextComposer::targets() const
{
    return QuickTextRules::recipients(_nearby->peers(), _targetId, _memberIds);
}

int QuickTextComposer::targetCount() const { return static_cast<int>(targets().size()); }

std::optional<device_groups::DeviceGroup> QuickTextComposer::selectedGroup() const
{
    if (QuickTextRules::isAllOnlineDevices(_targetId))
        return std::nullopt;
    for (const auto &group : _groups) {
        if (group.id == _targetId)
            return group;
    }
    return std::nullopt;
}

QString QuickTextComposer::targetLabel() const
{
    std::optional<device_groups::DeviceGroup> group = selectedGroup();
    return group ? group->displayName() : l10n::appL10n().quickTextAllOnlineDevices();
}

qint64 QuickTextComposer::byteLength() const { return QuickTextRules::utf8Length(_text); }
bool QuickTextComposer::tooLong() const { return QuickTextRules::isTooLong(_text); }

QuickTextRules::SendState QuickTextComposer::sendState(const QString &text, qsizetype recipientCount) const
{
    QuickTextRules::SendState state;
    state.text = text;
    state.targetId = _targetId;
    state.sending = _sending;
    state.loadingGroups = _loadingGroups;
    state.loadingMembers = _loadingMembers;
    state.memberLoadFailed = _memberError.has_value();
    state.recipientCount = recipientCount;
    return state;
}

bool QuickTextComposer::canSend() const
{
    return !_closed && QuickTextRules::sendRefusal(sendState(_text, targetCount())) == SendRefusal::none;
}

QString QuickTextComposer::targetDescription() const
{
    const auto &texts = l10n::appL10n();
    if (_loadingMembers)
        return texts.quickTextLoadingMembers();
    if (!QuickTextRules::isAllOnlineDevices(_targetId) && _loadingGroups)
        return texts.quickTextRefreshingGroups();
    if (_memberError)
        return *_memberError;
    if (_groupError)
        return *_groupError;
    const int count = targetCount();
    std::optional<device_groups::DeviceGroup> group = selectedGroup();
    if (!group)
        return count == 0 ? texts.quickTextFindDevice() : texts.quickTextSendToAll(count);
    if (group->memberCount == 0)
        return texts.quickTextGroupNoMembers();
    return count > 0 ? texts.quickTextGroupOnline(count, group->memberCount)
                     : texts.quickTextGroupNoneOnline(group->memberCount);
}

// ---- Groups and members -----------------------------------------------------------------

QCoro::Task<void> QuickTextComposer::listenToGroupChanges()
{
    const core::TaskScope::Token alive = _scope.token();
    try {
        // No await in the loop's condition: this compiler destroys its temporaries twice.
        for (;;) {
            const std::optional<core::StreamEvent> change = co_await _groupChangesSubscription.next();
            if (!change || !alive || _closed)
                co_return;
            _scope.spawn(reloadGroups(), QStringLiteral("QuickTextComposer.reloadGroups"));
        }
    } catch (...) {
        qCWarning(lcQuickText).noquote()
            << QStringLiteral("[QuickText] group change stream failed error=%1").arg(core::describeException(std::current_exception()));
    }
}

void QuickTextComposer::fallBackToAllDevices()
{
    _memberLoadOperation.invalidate();
    setTargetId(allDevicesTargetId());
    setMemberIds({});
    setLoadingMembers(false);
    setMemberError(std::nullopt);
}

QCoro::Task<void> QuickTextComposer::reloadGroups()
{
    if (!_deps.deviceGroupRepository || _closed)
        co_return;
    try {
        // The reload may start after this composer is gone, once the reloads before it ended.
        // Held in a named local: a temporary inside the awaited expression would be destroyed
        // twice by this compiler's coroutine lowering.
        auto reload = [this, alive = _scope.token()]() -> QCoro::Task<void> {
            if (!alive)
                co_return;
            co_await reloadGroupsNow();
        };
        QCoro::Task<void> reloading = _groupReloadQueue.run(std::move(reload));
        co_await std::move(reloading);
    } catch (...) {
        // Each reload handles its own failure; nothing reaches the chain's callers.
    }
}

QCoro::Task<void> QuickTextComposer::reloadGroupsNow()
{
    if (_closed)
        co_return;
    const core::TaskScope::Token alive = _scope.token();
    const std::shared_ptr<device_groups::DeviceGroupRepository> repository = _deps.deviceGroupRepository;
    setLoadingGroups(true);
    setGroupError(std::nullopt);
    try {
        co_await repository->initialize();
        if (!alive)
            co_return;
        QList<device_groups::DeviceGroup> groups = co_await repository->loadGroups();
        if (!alive || _closed)
            co_return;
        _groups = std::move(groups);
        Q_EMIT groupsChanged();
        Q_EMIT derivedStateChanged();
        if (!QuickTextRules::isAllOnlineDevices(_targetId)) {
            if (!selectedGroup())
                fallBackToAllDevices();
            else
                co_await loadTargetMembers(_targetId, false);
            if (!alive)
                co_return;
        }
    } catch (...) {
        qCWarning(lcQuickText).noquote()
            << QStringLiteral("[QuickText] group reload failed error=%1").arg(core::describeException(std::current_exception()));
        if (!alive)
            co_return;
        if (!_closed) {
            setGroupError(l10n::appL10n().quickTextGroupsLoadFailed());
            if (!QuickTextRules::isAllOnlineDevices(_targetId)) {
                setMemberError(l10n::appL10n().quickTextMembersLoadFailed());
                setMemberIds({});
            }
        }
    }
    if (!_closed)
        setLoadingGroups(false);
}

QCoro::Task<void> QuickTextComposer::loadTargetMembers(QString groupId, bool toastFailure)
{
    if (!_deps.deviceGroupRepository || _closed)
        co_return;
    const core::TaskScope::Token alive = _scope.token();
    const quint64 ticket = _memberLoadOperation.next();
    setLoadingMembers(true);
    setMemberError(std::nullopt);
    setMemberIds({});
    auto stillWanted = [this, alive, ticket, groupId] {
        return alive && !_closed && _memberLoadOperation.isCurrent(ticket) && _targetId == groupId;
    };
    try {
        QList<device_groups::DeviceGroupMember> members = co_await _deps.deviceGroupRepository->loadMembers(groupId);
        if (stillWanted()) {
            QSet<QString> ids;
            for (const auto &member : members)
                ids.insert(member.device.deviceId.toLower());
            setMemberIds(std::move(ids));
        }
    } catch (...) {
        qCWarning(lcQuickText).noquote()
            << QStringLiteral("[QuickText] member load failed error=%1").arg(core::describeException(std::current_exception()));
        if (stillWanted()) {
            setMemberError(l10n::appL10n().quickTextMembersLoadFailed());
            if (toastFailure)
                shell::CustomToast::fail(l10n::appL10n().quickTextMembersLoadFailedToast());
        }
    }
    if (alive && !_closed && _memberLoadOperation.isCurrent(ticket))
        setLoadingMembers(false);
}

// ---- Target choice and send -------------------------------------------------------------

QCoro::Task<void> QuickTextComposer::selectTarget(std::optional<QString> id)
{
    if (_closed || _sending || !id)
        co_return;
    if (QuickTextRules::isAllOnlineDevices(*id)) {
        fallBackToAllDevices();
        co_return;
    }
    for (const auto &group : _groups) {
        if (group.id == *id) {
            setTargetId(*id);
            co_await loadTargetMembers(*id, true);
            co_return;
        }
    }
    shell::CustomToast::text(l10n::appL10n().quickTextGroupMissing());
}

void QuickTextComposer::tellRefusal(SendRefusal refusal) const
{
    const auto &texts = l10n::appL10n();
    switch (refusal) {
    case SendRefusal::none:
    case SendRefusal::alreadySending:
        return;
    case SendRefusal::blank:
        shell::CustomToast::text(texts.quickTextEnterText());
        return;
    case SendRefusal::tooLong:
        shell::CustomToast::fail(texts.quickTextTooLong());
        return;
    case SendRefusal::membersLoading:
        shell::CustomToast::text(texts.quickTextMembersStillLoading());
        return;
    case SendRefusal::groupsRefreshing:
        shell::CustomToast::text(texts.quickTextGroupsRefreshing());
        return;
    case SendRefusal::membersFailed:
        shell::CustomToast::fail(*_memberError);
        return;
    case SendRefusal::noRecipients:
        if (!selectedGroup())
            shell::CustomToast::text(texts.quickTextNoNearbyDevices());
        else
            shell::CustomToast::text(texts.quickTextNoGroupDevicesOnline(targetLabel()));
        return;
    }
}

QCoro::Task<void> QuickTextComposer::send()
{
    if (_closed)
        co_return;
    const QString text = _editor.text();
    const QList<NearbyPeer> recipients = targets();
    if (const SendRefusal refusal = QuickTextRules::sendRefusal(sendState(text, recipients.size()));
        refusal != SendRefusal::none) {
        tellRefusal(refusal);
        co_return;
    }

    const core::TaskScope::Token alive = _scope.token();
    setSending(true);
    _editor.releaseFocus();
    int sent = 0;
    // Recipients whose receive switch is off said so: trying again cannot help.
    int notAccepting = 0;
    for (const NearbyPeer &peer : recipients) {
        if (!alive)
            co_return;
        if (_closed)
            break;
        try {
            co_await _deps.presenceRepository->sendQuickText(peer, text);
            ++sent;
        } catch (const core::PlatformException &error) {
            if (error.code() == QLatin1StringView("receiver_not_accepting"))
                ++notAccepting;
            qCWarning(lcQuickText).noquote() << QStringLiteral("[QuickText] send failed device=%1 code=%2 message=%3")
                                                    .arg(peer.displayName, error.code(), error.message());
        } catch (...) {
            qCWarning(lcQuickText).noquote() << QStringLiteral("[QuickText] send failed device=%1 error=%2")
                                                    .arg(peer.displayName, core::describeException(std::current_exception()));
        }
    }
    if (!alive || _closed)
        co_return;
    setSending(false);
    const auto &texts = l10n::appL10n();
    const qint64 total = recipients.size();
    if (sent == total) {
        _editor.clear();
        updateText(QString());
        shell::CustomToast::success(texts.quickTextSentToAll(sent));
    } else if (sent == 0 && notAccepting == total) {
        shell::CustomToast::fail(total == 1 ? texts.quickTextRecipientNotAccepting(recipients.first().displayName)
                                            : texts.quickTextNoRecipientAccepting());
    } else if (sent == 0) {
        shell::CustomToast::fail(texts.quickTextSendFailed());
    } else {
        _editor.clear();
        updateText(QString());
        shell::CustomToast::text(texts.quickTextSentPartially(sent, total));
    }
}

// ---- The panel's entry points -----------------------------------------------------------

// A failure that a request lets through is logged, never left to the event loop.
void QuickTextComposer::runRequest(QCoro::Task<void> task, const QString &what)
{
    _scope.spawn(std::move(task), QStringLiteral("[QuickText] ") + what, core::DetachedFailure::warning, lcQuickText());
}

void QuickTextComposer::requestSelectTarget(const QString &id) { runRequest(selectTarget(id), QStringLiteral("selectTarget")); }
void QuickTextComposer::requestSend() { runRequest(send(), QStringLiteral("send")); }

} // namespace wendro::peer_transfer
