#pragma once

// The shell library's logging categories.
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcShell)
