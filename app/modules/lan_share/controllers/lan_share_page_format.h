#pragma once

// The link-sharing page's formatting: the countdown and the browser named from a user agent.
// Localised words stay in the page, so they follow a change of language.
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace wendro::lan_share {

// "mm:ss" below one hour, else "hh:mm:ss"; whole seconds, clamped to 0 … 99:59:59.
QString formatShareDuration(qint64 seconds);

class LanSharePageFormat : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;
    Q_INVOKABLE QString formatDuration(qint64 seconds) const { return formatShareDuration(seconds); }
    // lanShareBrowserName.
    Q_INVOKABLE QString browserName(const QString &userAgent) const;
};

} // namespace wendro::lan_share
