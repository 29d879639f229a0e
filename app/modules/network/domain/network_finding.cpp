#include "network_finding.h"

namespace wendro::network {

QString networkStatusToneName(NetworkStatusTone tone)
{
    switch (tone) {
    case NetworkStatusTone::checking:
        return QStringLiteral("checking");
    case NetworkStatusTone::ready:
        return QStringLiteral("ready");
    case NetworkStatusTone::warning:
        return QStringLiteral("warning");
    case NetworkStatusTone::error:
        break;
    }
    return QStringLiteral("error");
}

QString networkFindingKindName(NetworkFindingKind kind)
{
    switch (kind) {
    case NetworkFindingKind::confirmed:
        return QStringLiteral("confirmed");
    case NetworkFindingKind::possible:
        return QStringLiteral("possible");
    case NetworkFindingKind::resolved:
        break;
    }
    return QStringLiteral("resolved");
}

} // namespace wendro::network
