#pragma once

// What link sharing calls a downloading client, and which message explains a download's status
// or a failed step of the page. Nothing here holds state: texts come from the table handed in,
// or the message is named and the caller reads it in its language.
#include "l10n/app_localizations.h"
#include "modules/lan_share/domain/lan_share_records.h"

#include <QString>

#include <exception>

namespace wendro::lan_share {

// The client as the history names it: "Edge", "Firefox", "Chrome", "Safari" or "curl" by the
// first rule its lower-cased user agent matches, else the table's word for a browser.
QString lanShareClientLabel(const l10n::AppLocalizations &texts, const QString &userAgent);
// The browser as the page names it: "Edge", "Chrome", "Firefox" or "Safari" by the first rule
// its lower-cased user agent matches; empty for any other client (the page then says "Browser"
// in its current language). Its rules differ from the history's: FxiOS is Firefox, curl is none.
QString lanShareBrowserName(const QString &userAgent);

// The text a history row stores for a download that ended in `status` without a message.
l10n::AppLocalizations::Text lanShareDownloadStatusMessage(LanShareDownloadStatus status);
// The page's text for a failure of picking, preparing, starting or stopping.
l10n::AppLocalizations::Text lanShareErrorMessage(std::exception_ptr error);

} // namespace wendro::lan_share
