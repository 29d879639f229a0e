/*
 * Keeps repeatable refusals from flooding the log: write() asks admit() whether a line may go out
 * now, and flush() reports and clears what is still held back. Each refusal kind has its own
 * window, so a flood of one kind does not silence another.
 */
#include "modules/lan_share/services/lan_share_log.h"

Q_LOGGING_CATEGORY(lcLanShare, "wendro.lanshare", QtInfoMsg)

namespace wendro::lan_share {

namespace {

const char *refusalName(LanShareRefusal kind)
{
    switch (kind) {
    case LanShareRefusal::connectionLimit: return "connection-limit";
    case LanShareRefusal::addressConnectionLimit: return "address-connection-limit";
    case LanShareRefusal::headTimeout: return "head-timeout";
    case LanShareRefusal::malformedHead: return "malformed-head";
    case LanShareRefusal::oversizedHead: return "oversized-head";
    case LanShareRefusal::tooManyRequests: return "too-many-requests";
    }
    return "refusal";
}

} // namespace

std::optional<qint64> LanShareRefusalLog::admit(LanShareRefusal kind, TimePoint now)
{
    // The enum value is the index, so kKinds has to grow with LanShareRefusal; at() throws on a
    // kind beyond it.
    Window &window = _windows.at(static_cast<std::size_t>(kind));
    // A window opens with the first line after the last one ran out. held is kept across that, so
    // the new window's first line can report it.
    if (!window.start || now - *window.start >= kWindow) {
        window.start = now;
        window.written = 0;
    }
    if (window.written >= kBurst) {
        ++window.held;
        return std::nullopt;
    }
    ++window.written;
    return std::exchange(window.held, 0);
}

void LanShareRefusalLog::write(LanShareRefusal kind, TimePoint now, const QString &text)
{
    const std::optional<qint64> held = admit(kind, now);
    if (!held)
        return;
    if (*held > 0)
        qCInfo(lcLanShare).noquote() << QStringLiteral("[LanShare] %1 held=%2").arg(text).arg(*held);
    else
        qCInfo(lcLanShare).noquote() << QStringLiteral("[LanShare] %1").arg(text);
}

void LanShareRefusalLog::flush()
{
    for (std::size_t i = 0; i < kKinds; ++i) {
        Window &window = _windows.at(i);
        if (window.held > 0)
            qCInfo(lcLanShare).noquote() << QStringLiteral("[LanShare] refusal lines held back kind=%1 held=%2")
                                                .arg(QLatin1String(refusalName(static_cast<LanShareRefusal>(i))))
                                                .arg(window.held);
        // Clearing start too gives the next line a fresh window and the full burst.
        window = Window{};
    }
}

} // namespace wendro::lan_share
