#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace wendro::home {

// The home page's controller: the page title and whether the device-transfer controller that
// the Quick Text panel needs is registered.
class HomeController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("the home binding registers it; the page receives it")
    Q_PROPERTY(bool hasPeerTransferController READ hasPeerTransferController CONSTANT)

public:
    using QObject::QObject;
    QString title() const;
    // The device-transfer workflow registers its controller once it exists; until then the page
    // shows the Quick Text placeholder.
    bool hasPeerTransferController() const { return false; }
};

} // namespace wendro::home
