#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace wendro::permissions {

// What the privacy page takes from the registry.
class PermissionsServices : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;
    Q_INVOKABLE QObject *controller() const;
};

} // namespace wendro::permissions
