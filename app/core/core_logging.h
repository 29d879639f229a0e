#pragma once

// The logging categories of the core library, declared once.
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcDatabase)
Q_DECLARE_LOGGING_CATEGORY(lcErrors)
Q_DECLARE_LOGGING_CATEGORY(lcPreferences)
