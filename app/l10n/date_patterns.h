#pragma once

#include <QDateTime>
#include <QString>
#include <QStringView>

namespace wendro::l10n {

// Localized date patterns from ICU's pattern generator. QLocale's own formats do not give the
// Chinese forms ("M月d日"), so dates shown by pages go through here.
//
// Making a pattern generator costs about half a millisecond, and the first one of a process
// several more while ICU loads its locale data from disk; a list that labels its rows by day
// asks for many dates in one frame. Patterns and their formatters are therefore made once per
// language and skeleton and kept for the process; every function may be called on any thread.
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

    // Makes the patterns and formatters of both skeletons for the language now, so that the
    // first dates shown later cost no more than the rest. Meant for a worker thread.
    static void prepare(QStringView languageCode);
};

} // namespace wendro::l10n
