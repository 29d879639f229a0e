#include "l10n/date_patterns.h"

#include "l10n/l10n_logging.h"

#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/simpletz.h>
#include <unicode/unistr.h>

#include <memory>

namespace wendro::l10n {

namespace {

icu::UnicodeString toIcu(QStringView text)
{
    return icu::UnicodeString(reinterpret_cast<const UChar *>(text.utf16()), static_cast<int32_t>(text.size()));
}

QString fromIcu(const icu::UnicodeString &text)
{
    return QString(reinterpret_cast<const QChar *>(text.getBuffer()), text.length());
}

icu::Locale icuLocale(QStringView languageCode)
{
    return languageCode == u"zh" ? icu::Locale("zh", "CN") : icu::Locale("en", "US");
}

} // namespace

QString DatePatterns::bestPattern(QStringView skeleton, QStringView languageCode)
{
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::DateTimePatternGenerator> generator(
        icu::DateTimePatternGenerator::createInstance(icuLocale(languageCode), status));
    if (U_FAILURE(status) || !generator) {
        qCWarning(lcL10n).noquote() << QStringLiteral("[Locale] 无法创建日期格式生成器 status=%1")
                                           .arg(QString::fromLatin1(u_errorName(status)));
        return {};
    }
    const icu::UnicodeString pattern = generator->getBestPattern(toIcu(skeleton), status);
    if (U_FAILURE(status))
        return {};
    return fromIcu(pattern);
}

QString DatePatterns::format(const QDateTime &moment, QStringView skeleton, QStringView languageCode)
{
    const QString pattern = bestPattern(skeleton, languageCode);
    if (pattern.isEmpty() || !moment.isValid())
        return {};
    UErrorCode status = U_ZERO_ERROR;
    icu::SimpleDateFormat formatter(toIcu(pattern), icuLocale(languageCode), status);
    if (U_FAILURE(status))
        return {};
    // Local time, as the moment is shown to the user: the zone offset in force at that moment.
    const QDateTime local = moment.toLocalTime();
    const int offsetMs = local.offsetFromUtc() * 1000;
    formatter.adoptTimeZone(new icu::SimpleTimeZone(offsetMs, icu::UnicodeString(u"local")));
    icu::UnicodeString text;
    formatter.format(static_cast<UDate>(moment.toMSecsSinceEpoch()), text);
    return fromIcu(text);
}

} // namespace wendro::l10n
