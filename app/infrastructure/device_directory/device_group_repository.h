#pragma once

// The device directory's store: known devices, named groups and their members. Every operation
// but the change stream is asynchronous and is called from the UI thread. Each write runs in one
// transaction and, once it committed, sends exactly one change event. Refusals are
// DeviceGroupFailure values; any other error (a database error, a closed store) reaches the
// caller unchanged. The store does not serialise its callers.
// QCoro first: moc cannot read <coroutine> unless QCoro included it.
#include <QCoroTask>

// moc cannot parse these headers (a platform named "linux") and needs none of their
// declarations.
#ifndef Q_MOC_RUN
#include "core/subscription.h"
#include "infrastructure/device_directory/device_directory_records.h"
#include "infrastructure/presence/peer_trust_store.h"
#include "infrastructure/transfer_records/transfer_records.h"
#endif

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

namespace wendro::device_groups {

class DeviceGroupRepository : public QObject {
    Q_OBJECT
public:
    ~DeviceGroupRepository() override = default;

    // Opens the store (creating it on first use); no change event.
    virtual QCoro::Task<void> initialize() = 0;
    // Every group with its member count: the default group first, then the most recently
    // changed, then by name.
    virtual QCoro::Task<QList<DeviceGroup>> loadGroups() = 0;
    // Every readable known device, the most recently seen first.
    virtual QCoro::Task<QList<KnownDevice>> loadKnownDevices() = 0;
    // The readable members of one group by name; an unknown group gives none.
    virtual QCoro::Task<QList<DeviceGroupMember>> loadMembers(QString groupId) = 0;
    // Refusals: invalid_name, duplicate_name.
    virtual QCoro::Task<DeviceGroup> createGroup(QString name) = 0;
    // Refusals: invalid_name, group_not_found, duplicate_name.
    virtual QCoro::Task<void> renameGroup(QString groupId, QString name) = 0;
    // Removes the group and its memberships. Refusals: group_not_found, default_group.
    virtual QCoro::Task<void> deleteGroup(QString groupId) = 0;
    // Adds known devices (ids in any letter case); all or nothing. No ids: nothing, no event.
    // Refusals: group_not_found, unknown_device.
    virtual QCoro::Task<void> addMembers(QString groupId, QStringList deviceIds) = 0;
    // Removes one membership; an event also when the device was not a member. Refusal:
    // group_not_found.
    virtual QCoro::Task<void> removeMember(QString groupId, QString deviceId) = 0;
    // Stores nearby peers as discovered devices once every identity verified; all or nothing.
    // Refusals: identity_mismatch, invalid_identity.
    virtual QCoro::Task<void> upsertNearbyDevices(QList<peer_transfer::NearbyPeer> peers) = 0;
    // Stores accepted peers as trusted devices, never renaming a discovered one; all or nothing.
    // Refusals: identity_mismatch, invalid_identity.
    virtual QCoro::Task<void> importTrustedDevices(QList<peer_transfer::TrustedPeerIdentity> identities) = 0;
    // When the store found its file damaged, moved it aside and started an empty one: the name
    // the damaged file has now, given to the first caller after the opening only. Opens the store.
    virtual QCoro::Task<std::optional<QString>> takeDamagedFileMovedAside() { co_return std::nullopt; }
    // Closes the store and the change stream; every later operation fails.
    virtual QCoro::Task<void> dispose() = 0;

    // False once the change stream was closed.
    virtual bool changesOpen() const = 0;

    // The change events as a subscription of the listener's own; it ends when the change stream
    // closes or the store is destroyed.
    core::Subscription<core::StreamEvent> watchChanges();

Q_SIGNALS:
    // One content-free event after each successful write. Always emitted from the event loop,
    // never inside the call that caused it, and never after changesClosed.
    void changes();
    // Emitted once, when dispose closes the change stream.
    void changesClosed();
};

// The device ids of every group's members, each once, in the groups' order.
QCoro::Task<QStringList> groupMemberIds(std::shared_ptr<DeviceGroupRepository> repository);

} // namespace wendro::device_groups
