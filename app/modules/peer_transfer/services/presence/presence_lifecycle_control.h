#pragma once

// What the pages ask of the application-wide presence lifecycle: start presence, switch
// receiving and change the device name. PeerPresenceLifecycle is the one implementation.
#include <QCoroTask>
#include <QString>

namespace wendro::peer_transfer {

class PresenceLifecycleControl {
public:
    virtual ~PresenceLifecycleControl() = default;

    // Asks for presence and completes after the reconcile run that serves the request.
    virtual QCoro::Task<void> start() = 0;
    // Stores the switch and applies it to running presence; a failure restores the switch.
    virtual QCoro::Task<void> setReceiveEnabled(bool enabled) = 0;
    // Saves a custom name (core::ArgumentError with the rule's message when refused).
    virtual QCoro::Task<void> updateDeviceAlias(QString name) = 0;
    virtual QCoro::Task<void> restoreSystemDeviceName() = 0;

    virtual bool receiveSupported() const = 0;
    virtual bool aliasIsCustom() const = 0;
    virtual const QString &deviceName() const = 0;
};

} // namespace wendro::peer_transfer
