#pragma once

#include <QDateTime>
#include <QString>
#include <QStringView>

namespace wendro::l10n {

// Localized date patterns from ICU's pattern generator. QLocale's own formats do not give the
// Chinese forms ("M月d日"), so dates shown by pages go through here.
class DatePatterns {
public:
    // Abbreviated month and day ("MMMd") and the same with the year ("yMMMd").
    static constexpr const char16_t *kMonthDay = u"MMMd";
    static constexpr const char16_t *kYearMonthDay = u"yMMMd";

    // The best ICU pattern for the skeleton in the language "zh" or "en"
    // (zh "MMMd" → "M月d日", en "MMMd" → "MMM d"). Empty when ICU has no data.
    static QString bestPattern(QStringView skeleton, QStringView languageCode);

    // The moment in local time formatted with that pattern.
    static QString format(const QDateTime &moment, QStringView skeleton, QStringView languageCode);
};

} // namespace wendro::l10n
