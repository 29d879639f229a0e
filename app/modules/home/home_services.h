#pragma once

// What the home page takes from the registry.
#include "modules/home/controllers/home_controller.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace wendro::home {

class HomeServices : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;

    // The page's controller, made on first look-up while its route is on the stack.
    Q_INVOKABLE QObject *controller() const;
    // Whether the device-transfer controller is registered (the Quick Text panel needs it).
    Q_INVOKABLE bool hasPeerTransferController() const;
};

} // namespace wendro::home
