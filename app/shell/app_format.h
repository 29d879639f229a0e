#pragma once

// QML access to the shell's text formatting (format_byte_size.h, middle_cut.h).

#include <QFont>
#include <QObject>
#include <QString>
#include <QVariantList>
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
    // The same with only some parts cut: `parts` holds start and length of each, in the order
    // they are cut (middleCutParts).
    Q_INVOKABLE QString middleCutParts(const QString &text, const QVariantList &parts, const QFont &font, qreal width,
                                       int lines) const;
};

} // namespace wendro::shell
