#include "modules/lan_share/domain/lan_share_records.h"

namespace wendro::lan_share {

QString lanShareStopReasonName(LanShareStopReason reason)
{
    switch (reason) {
    case LanShareStopReason::manual:
        return QStringLiteral("manual");
    case LanShareStopReason::expired:
        return QStringLiteral("expired");
    case LanShareStopReason::serverError:
        return QStringLiteral("serverError");
    case LanShareStopReason::disposed:
        return QStringLiteral("disposed");
    }
    return {};
}

QString lanShareDownloadStatusName(LanShareDownloadStatus status)
{
    switch (status) {
    case LanShareDownloadStatus::downloading:
        return QStringLiteral("downloading");
    case LanShareDownloadStatus::partial:
        return QStringLiteral("partial");
    case LanShareDownloadStatus::interrupted:
        return QStringLiteral("interrupted");
    case LanShareDownloadStatus::completed:
        return QStringLiteral("completed");
    case LanShareDownloadStatus::stopped:
        return QStringLiteral("stopped");
    }
    return {};
}

} // namespace wendro::lan_share
