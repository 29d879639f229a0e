#include "modules/lan_share/controllers/lan_share_rows.h"

#include "l10n/app_localizations.h"
#include "modules/lan_share/domain/lan_share_messages.h"
#include "modules/lan_share/domain/lan_share_records.h"

namespace wendro::lan_share {

LanShareAddressRow LanShareAddressRow::from(const LanNetworkAddress &address)
{
    return LanShareAddressRow{address.address, address.interfaceName, address.isPrivate};
}

LanShareDownloadRow LanShareDownloadRow::from(const LanShareDownloadRecord &record, const l10n::AppLocalizations &texts)
{
    return LanShareDownloadRow{record.id,
                               record.clientAddress,
                               lanShareClientLabel(texts, record.userAgent),
                               record.userAgent,
                               lanShareDownloadStatusName(record.status),
                               double(record.transferredBytes),
                               double(record.totalBytes),
                               record.message.value_or(QString())};
}

} // namespace wendro::lan_share
