#pragma once

// The logging categories of the host, declared once.
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcHost)
Q_DECLARE_LOGGING_CATEGORY(lcPlatform)
Q_DECLARE_LOGGING_CATEGORY(lcFolderScan)
Q_DECLARE_LOGGING_CATEGORY(lcIdentity)
Q_DECLARE_LOGGING_CATEGORY(lcActivities)
Q_DECLARE_LOGGING_CATEGORY(lcFolderPicker)
Q_DECLARE_LOGGING_CATEGORY(lcHostSettings)
Q_DECLARE_LOGGING_CATEGORY(lcInstance)
