#pragma once

// The devices the add-devices dialog offers, as the page reads them by property name.
#include <QMetaType>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace wendro::device_groups {

// A device online now and not in the selected group.
struct OnlineCandidate {
    Q_GADGET
    QML_VALUE_TYPE(deviceGroupOnlineCandidate)
    // Lower case.
    Q_PROPERTY(QString deviceId MEMBER deviceId)
    Q_PROPERTY(QString displayName MEMBER displayName)
    // The platform's name.
    Q_PROPERTY(QString platform MEMBER platform)
    // "known", "sameNameNew" or "newDevice".
    Q_PROPERTY(QString trust MEMBER trust)
    Q_PROPERTY(QString shortId MEMBER shortId)

public:
    QString deviceId;
    QString displayName;
    QString platform;
    QString trust;
    QString shortId;

    bool operator==(const OnlineCandidate &other) const = default;
};

// A device seen before, neither in the selected group nor online now.
struct HistoricalCandidate {
    Q_GADGET
    QML_VALUE_TYPE(deviceGroupHistoricalCandidate)
    // Lower case.
    Q_PROPERTY(QString deviceId MEMBER deviceId)
    Q_PROPERTY(QString displayName MEMBER displayName)
    // The platform's name, empty when unknown.
    Q_PROPERTY(QString platform MEMBER platform)
    Q_PROPERTY(QString shortId MEMBER shortId)
    // The label of when it was last seen.
    Q_PROPERTY(QString lastSeen MEMBER lastSeen)

public:
    QString deviceId;
    QString displayName;
    QString platform;
    QString shortId;
    QString lastSeen;

    bool operator==(const HistoricalCandidate &other) const = default;
};

} // namespace wendro::device_groups
