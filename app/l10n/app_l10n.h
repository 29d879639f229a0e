#pragma once

#include "l10n/app_localizations.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace wendro::l10n {

class AppLocaleController;

// A new message set for the language code "zh" or "en" (compared exactly; script and region
// must already be gone). Any other code is a programming error and throws core::ArgumentError.
std::unique_ptr<AppLocalizations> lookupAppLocalizations(const QString &languageCode);

// The shared, immutable message set of "zh" or "en"; the same rule as lookupAppLocalizations.
const AppLocalizations &appLocalizationsFor(const QString &languageCode);

// Maps a locale name ("zh", "zh-Hant-TW", "zh_CN", "en-US", "C", ...) to "zh" or "en": the
// language subtag, lower-cased, "zh" gives "zh"; anything else, and no locale, gives "en".
QString resolveAppLocale(const std::optional<QString> &locale);

// resolveAppLocale of the first entry; an absent or empty list gives "en".
QString resolveAppLocales(const std::optional<QStringList> &locales);

// The messages to use now, from any code. While some QML engine shows the application's
// messages, they are those of the language in force (the preference); before that the system
// language decides and the stored preference is not consulted.
const AppLocalizations &appL10n();

// appL10n spelled out over its inputs.
const AppLocalizations &appL10nFor(const AppLocaleController &controller, bool hasUiContext);

} // namespace wendro::l10n
