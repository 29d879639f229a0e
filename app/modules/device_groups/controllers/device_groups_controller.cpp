/*
 * Drives the device groups page: it reads groups, members and known devices from the repository,
 * follows the nearby peers, and turns both into rows and candidate lists. Starting connects the
 * change signal, begins the peer loop and queues a load; each change passes through one shared
 * guard and, once made, is followed by a reload that rebuilds what is shown. Coroutines take a
 * scope token first and test it after an await before they touch the state, because the controller
 * may close or go away while they are suspended. Device ids are lower-cased before they are
 * compared here, so membership, online state and candidates agree.
 */
#include "device_groups_controller.h"

#include "core/error_reporter.h"
#include "l10n/app_l10n.h"
#include "l10n/date_patterns.h"
#include "modules/device_groups/services/device_groups_log.h"
#include "infrastructure/transfer_records/peer_ordering.h"
#include "shell/custom_toast.h"

#include <algorithm>

namespace wendro::device_groups {

using peer_transfer::NearbyPeer;

namespace {

// Takes an exception_ptr so that a catch-all handler can report whatever was thrown; what the user
// gets to see is left to the caller.
void logFailure(const char *description, std::exception_ptr error)
{
    // Both texts go into a single arg call, which replaces them in one pass: a "%1" inside the
    // error text is not taken for a placeholder.
    qCWarning(lcDeviceGroups).noquote() << QStringLiteral("[DeviceGroups] %1 error=%2")
                                               .arg(QString::fromUtf8(description), core::describeException(error));
}

QString platformText(const std::optional<peer_transfer::PeerPlatform> &platform)
{
    return platform ? peer_transfer::peerPlatformName(*platform) : QString();
}

// Lower-cased, repeats dropped, first occurrence's order kept.
QStringList normalisedIds(const QStringList &deviceIds)
{
    QStringList ids;
    // The set answers whether an id was met before, the list keeps the order: "AB", "cd", "ab"
    // gives "ab", "cd".
    QSet<QString> seen;
    for (const QString &id : deviceIds) {
        const QString lower = id.toLower();
        if (!seen.contains(lower)) {
            seen.insert(lower);
            ids.append(lower);
        }
    }
    return ids;
}

} // namespace

// The role names listed here must match the keys that setGroups and refreshMemberRows put into
// their rows. A key spelled differently on one side raises no error; the page just reads
// undefined.
DeviceGroupsController::DeviceGroupsController(std::shared_ptr<DeviceGroupRepository> repository,
                                               std::shared_ptr<peer_transfer::PeerPresenceRepository> presence,
                                               QObject *parent)
    : QObject(parent), _repository(std::move(repository)), _presence(std::move(presence)),
      _groupRows({"groupId", "name", "isDefault", "memberCount"}),
      _memberRows({"deviceId", "shownName", "storedName", "platform", "shortId", "online"})
{
}

DeviceGroupsController::~DeviceGroupsController()
{
    // Ended before the listening stops, so that the peer loop, should the cancel resume it,
    // already finds its token dead.
    _scope.end();
    stopListening();
}

void DeviceGroupsController::onStart()
{
    // A second start, or one after the close, does nothing. Without the flag the change signal
    // would be connected twice and each event would queue two loads.
    if (_started || !_scope.isOpen())
        return;
    _started = true;
    // Connected before the first load is queued, so a change reported while that load runs queues
    // another one behind it.
    _changes = connect(_repository.get(), &DeviceGroupRepository::changes, this, [this] { requestReload(); });
    try {
        // Assigned before the loop is spawned, because the loop reads _nearby in its first step.
        _nearby = _presence->watchNearbyPeers();
        _scope.spawn(listenNearby(), QStringLiteral("DeviceGroupsController.nearby"));
    } catch (...) {
        // Only logged: the groups still load below, with every member shown as offline.
        logFailure("页面读取在线设备失败：", std::current_exception());
    }
    requestReload();
}

// The close ends the tokens without waiting for the work still running: a store call may be held
// for as long as the store likes, and the page's release must not wait for it. That work then
// ends at its next resumption without touching the controller.
QCoro::Task<void> DeviceGroupsController::onClose()
{
    _scope.end();
    stopListening();
    co_return;
}

void DeviceGroupsController::stopListening()
{
    disconnect(_changes);
    _nearby.cancel();
}

QCoro::Task<void> DeviceGroupsController::listenNearby()
{
    // Lives in the coroutine's own frame, so it can still be tested when the controller is already
    // destroyed.
    const core::TaskScope::Token alive = _scope.token();
    try {
        for (;;) {
            std::optional<QList<NearbyPeer>> peers = co_await _nearby.next();
            // Cancelled by the close, which may also have been the controller's end.
            if (!peers || !alive)
                co_return;
            applyNearbyPeers(*peers);
        }
    } catch (...) {
        // An error ends the loop for good, since onStart does not run twice; the peers last
        // reported keep counting as online.
        logFailure("页面读取在线设备失败：", std::current_exception());
    }
}

// Each report replaces the online list as a whole, while _seenPeers only gains or updates entries:
// a peer that leaves is no longer online, yet its last identity stays at hand for addDevices. The
// group rows hold nothing about presence, so only the member rows are rebuilt.
void DeviceGroupsController::applyNearbyPeers(const QList<NearbyPeer> &peers)
{
    for (const NearbyPeer &peer : peers)
        _seenPeers.insert(peer.deviceId.toLower(), peer);
    _onlinePeers = peers;
    refreshMemberRows();
}

QCoro::Task<void> DeviceGroupsController::reload()
{
    // Loads never overlap and run in request order; a load's failure ends inside it. The step
    // runs when its turn comes, which may be after the controller went away.
    auto step = [this, alive = _scope.token()]() -> QCoro::Task<void> {
        if (!alive)
            co_return;
        co_await _load();
    };
    // Named, not a temporary of the awaited expression: g++ 12 destroys such temporaries twice.
    QCoro::Task<void> load = _loads.run(std::move(step));
    co_await load;
}

// Works in a fixed order: groups, then the selection, then members, because members can be asked
// for only once the selection is checked against the fresh groups. A throw skips the remaining
// steps, keeps what was set before it and ends in the error message.
QCoro::Task<void> DeviceGroupsController::_load()
{
    const core::TaskScope::Token alive = _scope.token();
    if (!alive)
        co_return;
    // This share keeps the repository alive across the awaits, even when the controller and its
    // own pointer are gone.
    std::shared_ptr<DeviceGroupRepository> repository = _repository;
    setLoading(true);
    // An earlier load's message disappears as soon as a new load begins, not when it succeeds.
    setErrorMessage(std::nullopt);
    try {
        co_await repository->initialize();
        const std::optional<QString> movedAside = co_await repository->takeDamagedFileMovedAside();
        // The groups the person had are in the damaged file, not lost: say where it lies, once.
        if (movedAside && alive)
            shell::CustomToast::fail(l10n::appL10n().deviceGroupsDamagedFileMovedAside(*movedAside));
        // Both lists are read before either is stored, so a failure in the second read leaves the
        // previous groups and known devices in place together.
        QList<DeviceGroup> groups = co_await repository->loadGroups();
        QList<KnownDevice> known = co_await repository->loadKnownDevices();
        if (!alive)
            co_return;
        setGroups(std::move(groups));
        _knownDevices = std::move(known);

        std::optional<QString> selection = _selectedGroupId;
        const auto listed = [this](const QString &id) {
            return std::any_of(_groups.cbegin(), _groups.cend(),
                               [&id](const DeviceGroup &group) { return group.id == id; });
        };
        // The selection stays while its group is still listed; otherwise the first group takes its
        // place, or none when there are no groups. With groups a and b and a selection c that was
        // deleted, a is selected.
        if (!selection || !listed(*selection))
            selection = _groups.isEmpty() ? std::nullopt : std::optional<QString>(_groups.first().id);
        setSelectedGroupId(selection);

        QList<DeviceGroupMember> members;
        if (selection)
            members = co_await repository->loadMembers(*selection);
        // A selection made meanwhile loads its own members.
        if (alive && _selectedGroupId == selection)
            setMembers(std::move(members));
    } catch (...) {
        logFailure("页面数据读取失败：", std::current_exception());
        if (alive)
            setErrorMessage(l10n::appL10n().deviceGroupsLoadFailed());
    }
    // Reached after a success and after a caught failure alike. With several loads queued the flag
    // drops and rises again between them.
    if (alive)
        setLoading(false);
}

// Does not go through the load chain, so it may overlap a load or another selection; the id test
// after the await decides which result is kept. Choose a, then b while a is still loading: the
// late members of a no longer match the selection and are dropped.
QCoro::Task<void> DeviceGroupsController::selectGroup(QString groupId)
{
    const core::TaskScope::Token alive = _scope.token();
    if (!alive || _selectedGroupId == groupId)
        co_return;
    std::shared_ptr<DeviceGroupRepository> repository = _repository;
    setSelectedGroupId(groupId);
    // Emptied before the wait, so that the old group's members do not stand under the new group
    // while it loads.
    setMembers({});
    try {
        QList<DeviceGroupMember> members = co_await repository->loadMembers(groupId);
        if (alive && _selectedGroupId == groupId)
            setMembers(std::move(members));
    } catch (...) {
        logFailure("设备组成员读取失败：", std::current_exception());
        if (alive)
            shell::CustomToast::fail(l10n::appL10n().deviceGroupsMembersLoadFailed());
    }
}

// Runs one change under the busy flag and turns its outcome into a toast. The result is true when
// the action ended without throwing, even if the controller closed meanwhile, so callers test
// their own token before they reload. A DeviceGroupFailure brings its own message for the user;
// anything else is logged and shown as a general one. The action is a coroutine that reads its
// captures from the closure, which this by-value parameter keeps until the await has ended.
QCoro::Task<bool> DeviceGroupsController::_mutate(Action action, std::function<QString()> successText)
{
    const core::TaskScope::Token alive = _scope.token();
    // No await lies between this test and the flag being set, so two changes started one after the
    // other on the same thread cannot both pass.
    if (!alive || _isMutating)
        co_return false;
    setMutating(true);
    bool made = false;
    try {
        co_await action();
        // Set as soon as the action is through: the result speaks of the stored change, not of the
        // toast.
        made = true;
        if (alive)
            shell::CustomToast::success(successText());
    } catch (const DeviceGroupFailure &failure) {
        if (alive)
            shell::CustomToast::fail(failure.message());
    } catch (...) {
        logFailure("设备组操作失败：", std::current_exception());
        if (alive)
            shell::CustomToast::fail(l10n::appL10n().deviceGroupsOperationFailed());
    }
    // Cleared before the caller's reload begins, so a new change can start while that reload is
    // still running.
    if (alive)
        setMutating(false);
    co_return made;
}

// The new id is known only from the repository's answer, so the action itself selects it. The
// reload then finds the group listed, keeps the selection and loads its members. Until the groups
// are read again the selection names a group that _groups lacks, and hasSelectedGroup gives false.
QCoro::Task<bool> DeviceGroupsController::createGroup(QString name)
{
    const core::TaskScope::Token alive = _scope.token();
    std::shared_ptr<DeviceGroupRepository> repository = _repository;
    Action action = [this, alive, repository, name]() -> QCoro::Task<void> {
        DeviceGroup group = co_await repository->createGroup(name);
        if (alive)
            setSelectedGroupId(group.id);
    };
    // As in reload, the task is a named variable and not a temporary of the awaited expression.
    QCoro::Task<bool> change = _mutate(std::move(action), [] { return l10n::appL10n().deviceGroupsCreated(); });
    const bool made = co_await change;
    if (made && alive)
        co_await reload();
    co_return made;
}

QCoro::Task<bool> DeviceGroupsController::renameSelectedGroup(QString name)
{
    const core::TaskScope::Token alive = _scope.token();
    if (!_selectedGroupId)
        co_return false;
    std::shared_ptr<DeviceGroupRepository> repository = _repository;
    // Copied before the change starts, so selecting another group while it runs does not redirect
    // the rename.
    const QString groupId = *_selectedGroupId;
    Action action = [repository, groupId, name]() -> QCoro::Task<void> {
        co_await repository->renameGroup(groupId, name);
    };
    QCoro::Task<bool> change = _mutate(std::move(action), [] { return l10n::appL10n().deviceGroupsRenamed(); });
    const bool made = co_await change;
    if (made && alive)
        co_await reload();
    co_return made;
}

QCoro::Task<bool> DeviceGroupsController::deleteSelectedGroup()
{
    const core::TaskScope::Token alive = _scope.token();
    const std::optional<DeviceGroup> group = selectedGroup();
    // Refused without a toast: no selection, a selection that is not among the loaded groups, and
    // the default group.
    if (!group || group->isDefault)
        co_return false;
    std::shared_ptr<DeviceGroupRepository> repository = _repository;
    const QString groupId = group->id;
    Action action = [this, alive, repository, groupId]() -> QCoro::Task<void> {
        co_await repository->deleteGroup(groupId);
        // The reload then selects the first group.
        if (alive)
            setSelectedGroupId(std::nullopt);
    };
    QCoro::Task<bool> change = _mutate(std::move(action), [] { return l10n::appL10n().deviceGroupsDeleted(); });
    const bool made = co_await change;
    if (made && alive)
        co_await reload();
    co_return made;
}

QCoro::Task<bool> DeviceGroupsController::removeMember(DeviceGroupMember member)
{
    const core::TaskScope::Token alive = _scope.token();
    if (!_selectedGroupId)
        co_return false;
    std::shared_ptr<DeviceGroupRepository> repository = _repository;
    // Fixed at the start like the id in renameSelectedGroup: the device leaves the group that was
    // selected when the removal was asked for.
    const QString groupId = *_selectedGroupId;
    const QString deviceId = member.device.deviceId;
    Action action = [repository, groupId, deviceId]() -> QCoro::Task<void> {
        co_await repository->removeMember(groupId, deviceId);
    };
    QCoro::Task<bool> change = _mutate(std::move(action), [] { return l10n::appL10n().deviceGroupsDeviceRemoved(); });
    const bool made = co_await change;
    if (made && alive)
        co_await reload();
    co_return made;
}

QCoro::Task<bool> DeviceGroupsController::addDevices(QStringList deviceIds)
{
    const core::TaskScope::Token alive = _scope.token();
    const QStringList ids = normalisedIds(deviceIds);
    // Tested ahead of _mutate, so an empty request neither raises the busy flag nor shows a toast.
    if (!_selectedGroupId || ids.isEmpty())
        co_return false;
    std::shared_ptr<DeviceGroupRepository> repository = _repository;
    const QString groupId = *_selectedGroupId;
    // A device chosen from the online list may not be stored yet: it is stored with the
    // identity it was last reported under.
    QList<NearbyPeer> seen;
    for (const QString &id : ids) {
        // The ids are already lower case, as the keys of _seenPeers are. A device never reported
        // in this controller's life, such as one offered only from the known devices, is skipped
        // here and still added as a member.
        if (auto it = _seenPeers.constFind(id); it != _seenPeers.cend())
            seen.append(*it);
    }
    // The toast counts the distinct ids asked for: "AB", "ab" and "cd" count as 2.
    const qint64 count = ids.size();
    Action action = [repository, groupId, ids, seen]() -> QCoro::Task<void> {
        // The devices are stored before the memberships that name them. When addMembers throws,
        // the first call has already been carried out, though the change as a whole counts as
        // failed.
        if (!seen.isEmpty())
            co_await repository->upsertNearbyDevices(seen);
        co_await repository->addMembers(groupId, ids);
    };
    QCoro::Task<bool> change =
        _mutate(std::move(action), [count] { return l10n::appL10n().deviceGroupsDevicesAdded(count); });
    const bool made = co_await change;
    if (made && alive)
        co_await reload();
    co_return made;
}

// Serves the page and the repository's change signal. When the repository also reports a change
// made here, two loads are asked for, and the chain runs them one after the other.
void DeviceGroupsController::requestReload()
{
    _scope.spawn(reload(), QStringLiteral("DeviceGroupsController.reload"));
}

// The reference is good only during this call; selectGroup takes its parameter by value, so the
// coroutine owns a copy. QCoro tasks start eagerly, so by the time this returns the selection has
// already moved and the old members are cleared.
void DeviceGroupsController::requestSelectGroup(const QString &groupId)
{
    _scope.spawn(selectGroup(groupId), QStringLiteral("DeviceGroupsController.selectGroup"));
}

namespace {

// The page does not wait for a change; its result shows as a toast.
QCoro::Task<void> ignoreResult(QCoro::Task<bool> change)
{
    // The task is a by-value parameter, so this frame owns it until the change has ended.
    co_await change;
}

} // namespace

void DeviceGroupsController::requestCreateGroup(const QString &name)
{
    _scope.spawn(ignoreResult(createGroup(name)), QStringLiteral("DeviceGroupsController.createGroup"));
}

void DeviceGroupsController::requestRenameSelectedGroup(const QString &name)
{
    _scope.spawn(ignoreResult(renameSelectedGroup(name)), QStringLiteral("DeviceGroupsController.renameSelectedGroup"));
}

void DeviceGroupsController::requestDeleteSelectedGroup()
{
    _scope.spawn(ignoreResult(deleteSelectedGroup()), QStringLiteral("DeviceGroupsController.deleteSelectedGroup"));
}

void DeviceGroupsController::requestRemoveMember(const QString &deviceId)
{
    const QString id = deviceId.toLower();
    for (const DeviceGroupMember &member : std::as_const(_members)) {
        // The page sends the lower-case id of a row while the member may carry another spelling,
        // so both sides are lower-cased; removeMember then receives the member as it was loaded.
        if (member.device.deviceId.toLower() == id) {
            _scope.spawn(ignoreResult(removeMember(member)), QStringLiteral("DeviceGroupsController.removeMember"));
            // Leaving at once matters: the spawned removal may already be running, and the reload
            // after it replaces _members, the list this loop walks.
            return;
        }
    }
}

void DeviceGroupsController::requestAddDevices(const QStringList &deviceIds)
{
    _scope.spawn(ignoreResult(addDevices(deviceIds)), QStringLiteral("DeviceGroupsController.addDevices"));
}

QString DeviceGroupsController::nameProblem(const QString &name) const
{
    return DeviceGroupRules::validateName(name).value_or(QString());
}

QList<OnlineCandidate> DeviceGroupsController::onlineCandidates() const
{
    QList<OnlineCandidate> rows;
    for (const NearbyPeer &peer : availableOnlineDevices()) {
        // Filled by position, and every field is a string: the order must follow the declaration
        // of OnlineCandidate, since a swapped pair would still compile.
        rows.append({peer.deviceId.toLower(), peer.displayName, peer_transfer::peerPlatformName(peer.platform),
                     peer_transfer::peerTrustStatusName(peer.trustStatus), shortDeviceId(peer.deviceId)});
    }
    return rows;
}

QList<HistoricalCandidate> DeviceGroupsController::historicalCandidates() const
{
    // One clock reading serves the whole list, so two devices last seen at the same moment get the
    // same label even if midnight passes during the loop.
    const QDateTime now = QDateTime::currentDateTime();
    QList<HistoricalCandidate> rows;
    for (const KnownDevice &device : availableHistoricalDevices()) {
        // Filled by position too, in the field order of HistoricalCandidate.
        rows.append({device.deviceId.toLower(), device.displayName, platformText(device.platform), device.shortDeviceId(),
                     lastSeenLabel(device.lastSeenAt, now)});
    }
    return rows;
}

QString DeviceGroupsController::lastSeenLabel(const QDateTime &time, const QDateTime &now)
{
    // Both times are made local first, because the comparison of dates below is about the user's
    // calendar day.
    const QDateTime seen = time.toLocalTime();
    const QDateTime current = now.toLocalTime();
    if (seen.date() == current.date())
        return seen.toString(QStringLiteral("HH:mm"));
    constexpr qint64 kDayMs = 24LL * 60 * 60 * 1000;
    // Counts whole spans of 24 hours, the remainder dropped: 150 hours give 6 and a days-ago
    // label, 168 hours give 7 and the month and day.
    const qint64 days = seen.msecsTo(current) / kDayMs;
    // A time on a later day than now (a clock set back) has no "days ago".
    if (days > 6 || seen > current)
        return l10n::DatePatterns::format(seen, l10n::DatePatterns::kMonthDay, l10n::appL10n().localeName());
    return l10n::appL10n().deviceGroupsDaysAgo(days);
}

// Looks the id up in _groups on each call, so it is empty also when an id is set but its group is
// not loaded. The page's name, default flag, member count and hasSelectedGroup rest on this
// lookup; selectedGroupIdText does not.
std::optional<DeviceGroup> DeviceGroupsController::selectedGroup() const
{
    if (!_selectedGroupId)
        return std::nullopt;
    for (const DeviceGroup &group : _groups) {
        if (group.id == *_selectedGroupId)
            return group;
    }
    return std::nullopt;
}

QHash<QString, NearbyPeer> DeviceGroupsController::onlinePeersById() const
{
    QHash<QString, NearbyPeer> byId;
    for (const NearbyPeer &peer : _onlinePeers)
        byId.insert(peer.deviceId.toLower(), peer);
    return byId;
}

int DeviceGroupsController::onlineMemberCount() const
{
    const QHash<QString, NearbyPeer> online = onlinePeersById();
    // Counts members rather than peers: someone online outside the group adds nothing.
    const auto isOnline = [&online](const DeviceGroupMember &member) {
        return online.contains(member.device.deviceId.toLower());
    };
    return static_cast<int>(std::count_if(_members.cbegin(), _members.cend(), isOnline));
}

QSet<QString> DeviceGroupsController::memberDeviceIds() const
{
    QSet<QString> ids;
    for (const DeviceGroupMember &member : _members)
        ids.insert(member.device.deviceId.toLower());
    return ids;
}

QList<KnownDevice> DeviceGroupsController::availableHistoricalDevices() const
{
    const QSet<QString> members = memberDeviceIds();
    const QHash<QString, NearbyPeer> online = onlinePeersById();
    QList<KnownDevice> devices;
    for (const KnownDevice &device : _knownDevices) {
        const QString id = device.deviceId.toLower();
        // A known device that is online is left to availableOnlineDevices, so no id appears in
        // both candidate lists.
        if (!members.contains(id) && !online.contains(id))
            devices.append(device);
    }
    return devices;
}

QList<NearbyPeer> DeviceGroupsController::availableOnlineDevices() const
{
    const QSet<QString> members = memberDeviceIds();
    QList<NearbyPeer> peers;
    for (const NearbyPeer &peer : _onlinePeers) {
        if (!members.contains(peer.deviceId.toLower()))
            peers.append(peer);
    }
    return peer_transfer::orderedByAvailability(std::move(peers));
}

QString DeviceGroupsController::selectedGroupName() const
{
    const std::optional<DeviceGroup> group = selectedGroup();
    return group ? group->name : QString();
}

bool DeviceGroupsController::selectedGroupIsDefault() const
{
    const std::optional<DeviceGroup> group = selectedGroup();
    return group && group->isDefault;
}

int DeviceGroupsController::selectedGroupMemberCount() const
{
    const std::optional<DeviceGroup> group = selectedGroup();
    return group ? group->memberCount : 0;
}

void DeviceGroupsController::setGroups(QList<DeviceGroup> groups)
{
    // Compared before the move, which replaces the old groups.
    const bool changed = groups != _groups;
    _groups = std::move(groups);
    QList<QVariantMap> rows;
    for (const DeviceGroup &group : std::as_const(_groups)) {
        rows.append({{QStringLiteral("groupId"), group.id},
                     {QStringLiteral("name"), group.name},
                     {QStringLiteral("isDefault"), group.isDefault},
                     {QStringLiteral("memberCount"), group.memberCount}});
    }
    _groupRows.replace(std::move(rows));
    // The selected group's name, default flag and member count are read out of _groups, so they
    // can change while the selected id stays the same.
    if (changed)
        Q_EMIT selectedGroupChanged();
}

void DeviceGroupsController::setMembers(QList<DeviceGroupMember> members)
{
    _members = std::move(members);
    refreshMemberRows();
}

// Joins the members with the peers online now; it runs whenever either side is replaced. A member
// "AB12" stored as "Old" whose peer "ab12" now reports "New" gets shownName "New", storedName
// "Old" and online true; once the peer leaves, shownName is "Old" again.
void DeviceGroupsController::refreshMemberRows()
{
    const QHash<QString, NearbyPeer> online = onlinePeersById();
    QList<QVariantMap> rows;
    for (const DeviceGroupMember &member : std::as_const(_members)) {
        const QString id = member.device.deviceId.toLower();
        const auto peer = online.constFind(id);
        const bool isOnline = peer != online.cend();
        rows.append({{QStringLiteral("deviceId"), id},
                     {QStringLiteral("shownName"), isOnline ? peer->displayName : member.device.displayName},
                     {QStringLiteral("storedName"), member.device.displayName},
                     {QStringLiteral("platform"), isOnline ? peer_transfer::peerPlatformName(peer->platform)
                                                           : platformText(member.device.platform)},
                     {QStringLiteral("shortId"), member.device.shortDeviceId()},
                     {QStringLiteral("online"), isOnline}});
    }
    // Equal rows end inside replace, so a peer report that alters nothing for this group does not
    // reset the page's list.
    _memberRows.replace(std::move(rows));
    const int count = onlineMemberCount();
    // The count is computed at each read and has no old value of its own, so the last announced
    // one is kept for this comparison.
    if (count != _shownOnlineMemberCount) {
        _shownOnlineMemberCount = count;
        Q_EMIT onlineMemberCountChanged();
    }
}

// Like the setters below, it signals only a real change and only after storing it, so a handler
// that reads the property gets the new value.
void DeviceGroupsController::setSelectedGroupId(std::optional<QString> id)
{
    if (id == _selectedGroupId)
        return;
    _selectedGroupId = std::move(id);
    Q_EMIT selectedGroupChanged();
}

void DeviceGroupsController::setLoading(bool loading)
{
    // The flag starts out true, so the first load raises no signal when it begins, only when it
    // ends.
    if (loading == _isLoading)
        return;
    _isLoading = loading;
    Q_EMIT isLoadingChanged();
}

// The flag is more than a display value: _mutate refuses a change while it is set.
void DeviceGroupsController::setMutating(bool mutating)
{
    if (mutating == _isMutating)
        return;
    _isMutating = mutating;
    Q_EMIT isMutatingChanged();
}

void DeviceGroupsController::setErrorMessage(std::optional<QString> message)
{
    if (message == _errorMessage)
        return;
    _errorMessage = std::move(message);
    Q_EMIT errorMessageChanged();
}

} // namespace wendro::device_groups
