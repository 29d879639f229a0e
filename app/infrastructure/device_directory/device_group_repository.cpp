#include "infrastructure/device_directory/device_group_repository.h"

#include <QPointer>

namespace wendro::device_groups {

core::Subscription<core::StreamEvent> DeviceGroupRepository::watchChanges()
{
    QPointer<DeviceGroupRepository> guarded(this);
    return core::subscribe<core::StreamEvent>(
        [guarded](core::StreamWriter<core::StreamEvent> out) -> QCoro::Task<void> {
            if (!guarded || !guarded->changesOpen())
                co_return;
            auto writer = std::make_shared<core::StreamWriter<core::StreamEvent>>(out);
            channel::OneShotEvent over;
            const auto end = [over]() mutable {
                if (!over.isSet())
                    over.set({});
            };
            DeviceGroupRepository *repository = guarded.data();
            const QMetaObject::Connection changed = QObject::connect(
                repository, &DeviceGroupRepository::changes, repository, [writer] { writer->deliver({}); });
            const QMetaObject::Connection closed =
                QObject::connect(repository, &DeviceGroupRepository::changesClosed, repository, end);
            const QMetaObject::Connection gone = QObject::connect(repository, &QObject::destroyed, repository, end);
            co_await out.wait(over);
            QObject::disconnect(changed);
            QObject::disconnect(closed);
            QObject::disconnect(gone);
        });
}

QCoro::Task<QStringList> groupMemberIds(std::shared_ptr<DeviceGroupRepository> repository)
{
    QStringList ids;
    if (!repository)
        co_return ids;
    for (const DeviceGroup &group : co_await repository->loadGroups()) {
        for (const DeviceGroupMember &member : co_await repository->loadMembers(group.id)) {
            if (!ids.contains(member.device.deviceId))
                ids.append(member.device.deviceId);
        }
    }
    co_return ids;
}

} // namespace wendro::device_groups
