#pragma once

// The values the link-sharing page reads from its controller's lists: one offered address, one
// device's download. Each is a copy made for the page; the controller keeps the records. They
// are only declared here: moc reads this header, and stops at the transfer records' enumerator
// `linux`, which it knows as a predefined macro.
#include <QMetaType>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace wendro::l10n {
class AppLocalizations;
} // namespace wendro::l10n

namespace wendro::lan_share {

struct LanNetworkAddress;
struct LanShareDownloadRecord;

class LanShareAddressRow {
    Q_GADGET
    QML_VALUE_TYPE(lanShareAddressRow)
    Q_PROPERTY(QString address MEMBER address)
    Q_PROPERTY(QString interfaceName MEMBER interfaceName)
    Q_PROPERTY(bool isPrivate MEMBER isPrivate)

public:
    QString address;
    QString interfaceName;
    bool isPrivate = false;

    static LanShareAddressRow from(const LanNetworkAddress &address);
    bool operator==(const LanShareAddressRow &) const = default;
};

class LanShareDownloadRow {
    Q_GADGET
    QML_VALUE_TYPE(lanShareDownloadRow)
    Q_PROPERTY(QString id MEMBER id)
    Q_PROPERTY(QString clientAddress MEMBER clientAddress)
    Q_PROPERTY(QString clientLabel MEMBER clientLabel)
    Q_PROPERTY(QString userAgent MEMBER userAgent)
    Q_PROPERTY(QString status MEMBER status)
    Q_PROPERTY(double transferredBytes MEMBER transferredBytes)
    Q_PROPERTY(double totalBytes MEMBER totalBytes)
    Q_PROPERTY(QString message MEMBER message)

public:
    QString id;
    QString clientAddress;
    // lanShareClientLabel of the user agent.
    QString clientLabel;
    QString userAgent;
    // lanShareDownloadStatusName of the status.
    QString status;
    // Byte counts as the page's numbers.
    double transferredBytes = 0;
    double totalBytes = 0;
    // Empty when the record has none.
    QString message;

    static LanShareDownloadRow from(const LanShareDownloadRecord &record, const l10n::AppLocalizations &texts);
    bool operator==(const LanShareDownloadRow &) const = default;
};

} // namespace wendro::lan_share
