#include "lan_share_page_format.h"

#include <algorithm>
#include <utility>

namespace wendro::lan_share {

QString formatShareDuration(qint64 seconds)
{
    const qint64 clamped = std::clamp<qint64>(seconds, 0, 359999);
    const qint64 hours = clamped / 3600;
    const qint64 minutes = (clamped % 3600) / 60;
    const qint64 rest = clamped % 60;
    const auto two = [](qint64 value) { return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0')); };
    if (hours == 0)
        return two(minutes) + QLatin1Char(':') + two(rest);
    return two(hours) + QLatin1Char(':') + two(minutes) + QLatin1Char(':') + two(rest);
}

QString shareBrowserName(const QString &userAgent)
{
    static const std::pair<const char *, const char *> rules[] = {
        {"edg/", "Edge"},        {"crios", "Chrome"}, {"chrome/", "Chrome"},
        {"firefox/", "Firefox"}, {"fxios", "Firefox"}, {"safari/", "Safari"},
    };
    const QString lower = userAgent.toLower();
    for (const auto &[needle, name] : rules) {
        if (lower.contains(QLatin1String(needle)))
            return QString::fromLatin1(name);
    }
    return QString();
}

} // namespace wendro::lan_share
