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

// What was made so far, by language and skeleton (patterns) or language and pattern
// (formatters). ICU's formatters are not safe to use from two threads at once, so a formatter
// is used only under the lock; making one, like making a pattern, happens outside it, and of two
// threads that made the same one the first to store it wins. Never destroyed: a worker may still
// format while the process exits.
struct Made {
    std::mutex lock;
    std::map<std::pair<QString, QString>, QString> patterns;
    std::map<std::pair<QString, QString>, std::unique_ptr<icu::SimpleDateFormat>> formatters;
};

Made &made()
{
    static Made *const instance = new Made;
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

} // namespace

QString DatePatterns::bestPattern(QStringView skeleton, QStringView languageCode)
{
    Made &cache = made();
    std::pair<QString, QString> key(languageCode.toString(), skeleton.toString());
    {
        std::lock_guard<std::mutex> held(cache.lock);
        auto found = cache.patterns.find(key);
        if (found != cache.patterns.end())
            return found->second;
    }
    const QString pattern = makePattern(skeleton, languageCode);
    // A failure is not kept: it is said in the log each time it happens.
    if (pattern.isEmpty())
        return {};
    std::lock_guard<std::mutex> held(cache.lock);
    return cache.patterns.emplace(std::move(key), pattern).first->second;
}

QString DatePatterns::format(const QDateTime &moment, QStringView skeleton, QStringView languageCode)
{
    const QString pattern = bestPattern(skeleton, languageCode);
    if (pattern.isEmpty() || !moment.isValid())
        return {};
    // Local time, as the moment is shown to the user: the zone offset in force at that moment.
    const int offsetMs = moment.toLocalTime().offsetFromUtc() * 1000;
    Made &cache = made();
    std::pair<QString, QString> key(languageCode.toString(), pattern);
    std::unique_lock<std::mutex> held(cache.lock);
    auto found = cache.formatters.find(key);
    if (found == cache.formatters.end()) {
        held.unlock();
        UErrorCode status = U_ZERO_ERROR;
        auto formatter = std::make_unique<icu::SimpleDateFormat>(toIcu(pattern), icuLocale(languageCode), status);
        if (U_FAILURE(status))
            return {};
        held.lock();
        found = cache.formatters.emplace(std::move(key), std::move(formatter)).first;
    }
    found->second->adoptTimeZone(new icu::SimpleTimeZone(offsetMs, icu::UnicodeString(u"local")));
    icu::UnicodeString text;
    found->second->format(static_cast<UDate>(moment.toMSecsSinceEpoch()), text);
    return fromIcu(text);
}

void DatePatterns::prepare(QStringView languageCode)
{
    const QDateTime noon(QDate(2024, 1, 1), QTime(12, 0));
    for (const char16_t *skeleton : {kMonthDay, kYearMonthDay})
        (void)format(noon, skeleton, languageCode);
}

} // namespace wendro::l10n
