#pragma once

// The values the Quick Text panel reads from its composer, by property name.
#include <QMetaType>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace wendro::peer_transfer {

// A device group that Quick Text can go to. The selected group of a composer that targets all
// nearby devices has `valid` false and every other property empty.
struct QuickTextGroup {
    Q_GADGET
    QML_VALUE_TYPE(quickTextGroup)
    Q_PROPERTY(bool valid MEMBER valid)
    Q_PROPERTY(QString id MEMBER id)
    // As stored.
    Q_PROPERTY(QString name MEMBER name)
    // The default group's name in the current language; any other group's stored name.
    Q_PROPERTY(QString displayName MEMBER displayName)
    Q_PROPERTY(bool isDefault MEMBER isDefault)
    Q_PROPERTY(int memberCount MEMBER memberCount)

public:
    bool valid = false;
    QString id;
    QString name;
    QString displayName;
    bool isDefault = false;
    int memberCount = 0;

    bool operator==(const QuickTextGroup &other) const = default;
};

// A nearby device that a Quick Text would go to now.
struct QuickTextTarget {
    Q_GADGET
    QML_VALUE_TYPE(quickTextTarget)
    Q_PROPERTY(QString deviceId MEMBER deviceId)
    Q_PROPERTY(QString displayName MEMBER displayName)

public:
    QString deviceId;
    QString displayName;

    bool operator==(const QuickTextTarget &other) const = default;
};

} // namespace wendro::peer_transfer
