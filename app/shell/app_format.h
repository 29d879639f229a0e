#pragma once

// QML access to the shell's text formatting (format_byte_size.h).

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace wendro::shell {

class AppFormat : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;

    Q_INVOKABLE QString byteSize(qint64 bytes) const;
};

} // namespace wendro::shell
