#pragma once

// QCoro first: moc cannot read <coroutine> unless QCoro included it.
#include <QCoroTask>

#include "device_group_candidates.h"
#include "device_group_row_model.h"

// moc cannot parse these headers (a platform named "linux") and needs none of their
// declarations.
#ifndef Q_MOC_RUN
#include "core/serial_chain.h"
#include "core/service_registry.h"
#include "core/subscription.h"
#include "core/task_scope.h"
#include "infrastructure/device_directory/device_group_repository.h"
#include "infrastructure/presence/peer_presence_repository.h"
#endif

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

namespace wendro::device_groups {

// The state of the device groups page: the groups, the members of the selected group, the known
// devices, the devices online now and the selection, with the busy and error flags. Loads run
// one at a time in request order; changes are single-flight (a second one while a change runs
// is refused without a message) and end in a success or failure toast, then a reload. Every
// change event of the repository reloads as well. After close, work still running finishes
// without toasts and without touching the state.
class DeviceGroupsController : public QObject, public core::LifecycleService {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("the device groups binding registers it; the page receives it")
    // Rows: groupId, name (as stored), isDefault, memberCount; in the repository's order.
    Q_PROPERTY(wendro::device_groups::DeviceGroupRowModel *groups READ groupsModel CONSTANT)
    // Rows of the selected group's members: deviceId (lower case), shownName (the online peer's
    // current name, else the stored one), storedName, platform (its name, empty when unknown),
    // shortId, online.
    Q_PROPERTY(wendro::device_groups::DeviceGroupRowModel *members READ membersModel CONSTANT)
    // Empty while no group is selected.
    Q_PROPERTY(QString selectedGroupId READ selectedGroupIdText NOTIFY selectedGroupChanged)
    Q_PROPERTY(bool hasSelectedGroup READ hasSelectedGroup NOTIFY selectedGroupChanged)
    Q_PROPERTY(QString selectedGroupName READ selectedGroupName NOTIFY selectedGroupChanged)
    Q_PROPERTY(bool selectedGroupIsDefault READ selectedGroupIsDefault NOTIFY selectedGroupChanged)
    Q_PROPERTY(int selectedGroupMemberCount READ selectedGroupMemberCount NOTIFY selectedGroupChanged)
    Q_PROPERTY(int onlineMemberCount READ onlineMemberCount NOTIFY onlineMemberCountChanged)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
    Q_PROPERTY(bool isMutating READ isMutating NOTIFY isMutatingChanged)
    // The message of the last failed load; empty when none.
    Q_PROPERTY(QString errorMessage READ errorMessageText NOTIFY errorMessageChanged)

public:
    DeviceGroupsController(std::shared_ptr<DeviceGroupRepository> repository,
                           std::shared_ptr<peer_transfer::PeerPresenceRepository> presence, QObject *parent = nullptr);
    ~DeviceGroupsController() override;

    // Listens to the repository's changes and to the nearby devices, then queues the first load.
    void onStart() override;
    // Stops listening at once; running work then leaves the state alone.
    QCoro::Task<void> onClose() override;
    bool isClosed() const { return !_scope.isOpen(); }

    // Completes when the load it queued has ended.
    QCoro::Task<void> reload();
    // Completes when the group's members are loaded or their load failed.
    QCoro::Task<void> selectGroup(QString groupId);
    // Each gives true when the change was made.
    QCoro::Task<bool> createGroup(QString name);
    QCoro::Task<bool> renameSelectedGroup(QString name);
    QCoro::Task<bool> deleteSelectedGroup();
    QCoro::Task<bool> removeMember(DeviceGroupMember member);
    QCoro::Task<bool> addDevices(QStringList deviceIds);

    // What the page asks; each starts the operation above without waiting for it.
    Q_INVOKABLE void requestReload();
    Q_INVOKABLE void requestSelectGroup(const QString &groupId);
    Q_INVOKABLE void requestCreateGroup(const QString &name);
    Q_INVOKABLE void requestRenameSelectedGroup(const QString &name);
    Q_INVOKABLE void requestDeleteSelectedGroup();
    // The member of the selected group with this device id; nothing when it is not listed.
    Q_INVOKABLE void requestRemoveMember(const QString &deviceId);
    Q_INVOKABLE void requestAddDevices(const QStringList &deviceIds);

    // The group-name problem in the current language, empty when the name is acceptable.
    Q_INVOKABLE QString nameProblem(const QString &name) const;
    // The add-devices dialog's candidates as they are now: the online ones in the order of
    // availableOnlineDevices, the historical ones in that of availableHistoricalDevices.
    Q_INVOKABLE QList<wendro::device_groups::OnlineCandidate> onlineCandidates() const;
    Q_INVOKABLE QList<wendro::device_groups::HistoricalCandidate> historicalCandidates() const;

    // "HH:mm" on the same day, "<d> days ago" up to six whole days, else the month and day.
    static QString lastSeenLabel(const QDateTime &time, const QDateTime &now);

    const QList<DeviceGroup> &groups() const { return _groups; }
    const QList<DeviceGroupMember> &members() const { return _members; }
    const QList<KnownDevice> &knownDevices() const { return _knownDevices; }
    const QList<peer_transfer::NearbyPeer> &onlinePeers() const { return _onlinePeers; }
    const std::optional<QString> &selectedGroupId() const { return _selectedGroupId; }
    bool isLoading() const { return _isLoading; }
    bool isMutating() const { return _isMutating; }
    const std::optional<QString> &errorMessage() const { return _errorMessage; }

    std::optional<DeviceGroup> selectedGroup() const;
    // By lower-cased device id; a later entry of the same id wins.
    QHash<QString, peer_transfer::NearbyPeer> onlinePeersById() const;
    int onlineMemberCount() const;
    QSet<QString> memberDeviceIds() const;
    // Known devices neither in the group nor online, in their order.
    QList<KnownDevice> availableHistoricalDevices() const;
    // Online peers not in the group: ready before busy, then by lower-cased name.
    QList<peer_transfer::NearbyPeer> availableOnlineDevices() const;

    // The selected group's values for the page (empty, false or 0 while none is selected).
    QString selectedGroupIdText() const { return _selectedGroupId.value_or(QString()); }
    bool hasSelectedGroup() const { return selectedGroup().has_value(); }
    QString selectedGroupName() const;
    bool selectedGroupIsDefault() const;
    int selectedGroupMemberCount() const;
    QString errorMessageText() const { return _errorMessage.value_or(QString()); }

    DeviceGroupRowModel *groupsModel() { return &_groupRows; }
    DeviceGroupRowModel *membersModel() { return &_memberRows; }

Q_SIGNALS:
    void selectedGroupChanged();
    void onlineMemberCountChanged();
    void isLoadingChanged();
    void isMutatingChanged();
    void errorMessageChanged();

private:
    using Action = std::function<QCoro::Task<void>()>;

    QCoro::Task<void> _load();
    QCoro::Task<bool> _mutate(Action action, std::function<QString()> successText);
    QCoro::Task<void> listenNearby();
    void applyNearbyPeers(const QList<peer_transfer::NearbyPeer> &peers);
    void stopListening();

    void setGroups(QList<DeviceGroup> groups);
    void setMembers(QList<DeviceGroupMember> members);
    void setSelectedGroupId(std::optional<QString> id);
    void setLoading(bool loading);
    void setMutating(bool mutating);
    void setErrorMessage(std::optional<QString> message);
    void refreshMemberRows();


    std::shared_ptr<DeviceGroupRepository> _repository;
    std::shared_ptr<peer_transfer::PeerPresenceRepository> _presence;

    QList<DeviceGroup> _groups;
    QList<DeviceGroupMember> _members;
    QList<KnownDevice> _knownDevices;
    QList<peer_transfer::NearbyPeer> _onlinePeers;
    std::optional<QString> _selectedGroupId;
    bool _isLoading = true;
    bool _isMutating = false;
    std::optional<QString> _errorMessage;
    // Every peer reported since the controller was made, by lower-cased device id.
    QHash<QString, peer_transfer::NearbyPeer> _seenPeers;
    int _shownOnlineMemberCount = 0;

    DeviceGroupRowModel _groupRows;
    DeviceGroupRowModel _memberRows;

    core::SerialChain _loads;
    QMetaObject::Connection _changes;
    core::Subscription<QList<peer_transfer::NearbyPeer>> _nearby;
    bool _started = false;
    // Every operation and the nearby loop hold a token of it; once the controller closed or went
    // away that work touches nothing of it.
    core::TaskScope _scope;
};

} // namespace wendro::device_groups
