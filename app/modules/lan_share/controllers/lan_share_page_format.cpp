#include "lan_share_page_format.h"

#include "modules/lan_share/domain/lan_share_messages.h"

#include <algorithm>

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

QString LanSharePageFormat::browserName(const QString &userAgent) const
{
    return lanShareBrowserName(userAgent);
}

} // namespace wendro::lan_share
