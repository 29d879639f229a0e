#pragma once

// The host's own few texts in the language the user chose in the application: "zh-Hans" or
// "en". The choice is read from the application library's preferences file each time.
#include <QString>
#include <QStringList>

#include <optional>

namespace wendro::host {

namespace NativeLocalizations {

// The key under which the application library stores the language choice on disk.
inline QString storedPreferenceKey()
{
    return QStringLiteral("wendro.app_locale_preference");
}

// The stored choice in the preferences file; none when absent, unreadable or not a text.
std::optional<QString> storedPreference(const QString &preferencesFile);

// "zh" → "zh-Hans"; "en" → "en"; otherwise the first preferred language decides: beginning with
// "zh" in any case gives "zh-Hans", anything else (or an empty list) "en".
QString resolveLanguage(const std::optional<QString> &preference, const QStringList &preferredLanguages);

QString languageCode(const QString &preferencesFile, const QStringList &preferredLanguages);

// The text of key in language ("zh-Hans" or "en"; any other language uses "en"); a key without a
// text gives the key itself.
QString string(const QString &key, const QString &language);

} // namespace NativeLocalizations

} // namespace wendro::host
