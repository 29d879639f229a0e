#pragma once

// QML access to the shell's text formatting (format_byte_size.h, middle_cut.h).

#include <QFont>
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
    // A name for a text of at most `lines` lines wrapped anywhere (MiddleCutText.qml).
    Q_INVOKABLE QString middleCut(const QString &name, const QFont &font, qreal width, int lines) const;
};

} // namespace wendro::shell
