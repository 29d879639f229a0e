#pragma once

// One item of the diagnostics page's interface dropdown.
#include <QMetaType>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace wendro::network {

class NetworkInterfaceOption {
    Q_GADGET
    QML_VALUE_TYPE(networkInterfaceOption)
    Q_PROPERTY(QString value MEMBER value)
    Q_PROPERTY(QString label MEMBER label)

public:
    // An interface name, or the controller's automatic option.
    QString value;
    // What the dropdown shows: "Automatic selection", or the name, " · " and the first address.
    QString label;

    bool operator==(const NetworkInterfaceOption &) const = default;
};

} // namespace wendro::network
