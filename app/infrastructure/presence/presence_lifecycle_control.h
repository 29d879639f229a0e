#pragma once

// What the pages ask of the application-wide presence lifecycle: start presence, switch
// receiving and change the device name. PeerPresenceLifecycle is the one implementation.
#include <QCoroTask>
#include <QString>

#include <functional>

class QObject;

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
    // The receive switch as it stands (set at once by setReceiveEnabled, put back on failure)
    // and whether presence runs now.
    virtual bool receiveEnabled() const = 0;
    virtual bool active() const = 0;
    // Calls `changed` whenever one of the four values above changed, until `context` is gone.
    virtual void observeState(QObject *context, std::function<void()> changed) = 0;
};

} // namespace wendro::peer_transfer
