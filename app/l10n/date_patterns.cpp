#include "l10n/date_patterns.h"

#include "l10n/l10n_logging.h"

#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/simpletz.h>
#include <unicode/unistr.h>

#include <map>
#include <memory>
#include <mutex>
#include <utility>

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

// A skeleton's pattern in one language and the formatter of that pattern, made once. ICU's
// formatters are not safe to use from two threads at once, so a formatter is used only under
// the lock; both are made outside it, and of two threads that made the same the first to store
// it wins. Never destroyed: a worker may still format while the process exits.
struct Made {
    QString pattern;
    std::unique_ptr<icu::SimpleDateFormat> formatter;
};
struct MadeByKey {
    std::mutex lock;
    // By language and skeleton.
    std::map<std::pair<QString, QString>, Made> made;
};

MadeByKey &cache()
{
    static MadeByKey *const instance = new MadeByKey;
    return *instance;
}

QString makePattern(QStringView skeleton, QStringView languageCode)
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

// The kept pattern and formatter of the skeleton in the language, made now if they are not
// kept yet, with `held` locked on return. Null, and nothing kept, when ICU has neither: a failure
// is said in the log each time it happens.
Made *madeFor(QStringView skeleton, QStringView languageCode, std::unique_lock<std::mutex> &held)
{
    MadeByKey &kept = cache();
    std::pair<QString, QString> key(languageCode.toString(), skeleton.toString());
    held = std::unique_lock<std::mutex>(kept.lock);
    if (auto found = kept.made.find(key); found != kept.made.end())
        return &found->second;
    held.unlock();
    Made fresh{makePattern(skeleton, languageCode), nullptr};
    if (fresh.pattern.isEmpty())
        return nullptr;
    UErrorCode status = U_ZERO_ERROR;
    fresh.formatter = std::make_unique<icu::SimpleDateFormat>(toIcu(fresh.pattern), icuLocale(languageCode), status);
    if (U_FAILURE(status))
        return nullptr;
    held.lock();
    return &kept.made.emplace(std::move(key), std::move(fresh)).first->second;
}

} // namespace

QString DatePatterns::bestPattern(QStringView skeleton, QStringView languageCode)
{
    std::unique_lock<std::mutex> held;
    const Made *made = madeFor(skeleton, languageCode, held);
    return made ? made->pattern : QString();
}

QString DatePatterns::format(const QDateTime &moment, QStringView skeleton, QStringView languageCode)
{
    // Local time, as the moment is shown to the user: the zone offset in force at that moment.
    const int offsetMs = moment.isValid() ? moment.toLocalTime().offsetFromUtc() * 1000 : 0;
    std::unique_lock<std::mutex> held;
    Made *made = madeFor(skeleton, languageCode, held);
    if (!made || !moment.isValid())
        return {};
    made->formatter->adoptTimeZone(new icu::SimpleTimeZone(offsetMs, icu::UnicodeString(u"local")));
    icu::UnicodeString text;
    made->formatter->format(static_cast<UDate>(moment.toMSecsSinceEpoch()), text);
    return fromIcu(text);
}

void DatePatterns::prepare(QStringView languageCode)
{
    const QDateTime noon(QDate(2024, 1, 1), QTime(12, 0));
    for (const char16_t *skeleton : {kMonthDay, kYearMonthDay})
        (void)format(noon, skeleton, languageCode);
}

} // namespace wendro::l10n
