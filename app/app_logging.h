#pragma once

// The logging categories of the application library, declared once.
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcStartup)
