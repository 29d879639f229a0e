/*
 * Defines the category objects the host's qCInfo and qCWarning calls log through.
 */
#include "host_logging.h"

// QtInfoMsg is the lowest level enabled by default: qCDebug stays silent until a logging rule
// enables it.
Q_LOGGING_CATEGORY(lcHost, "wendro.host", QtInfoMsg)
Q_LOGGING_CATEGORY(lcPlatform, "wendro.host.platform", QtInfoMsg)
Q_LOGGING_CATEGORY(lcFolderScan, "wendro.host.folderscan", QtInfoMsg)
Q_LOGGING_CATEGORY(lcIdentity, "wendro.host.identity", QtInfoMsg)
Q_LOGGING_CATEGORY(lcActivities, "wendro.host.activities", QtInfoMsg)
Q_LOGGING_CATEGORY(lcFolderPicker, "wendro.host.folderpicker", QtInfoMsg)
Q_LOGGING_CATEGORY(lcHostSettings, "wendro.host.settings", QtInfoMsg)
Q_LOGGING_CATEGORY(lcInstance, "wendro.host.instance", QtInfoMsg)
