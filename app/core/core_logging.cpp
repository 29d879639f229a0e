/*
 * Defines the core library's logging categories, with debug output off by default.
 */
#include "core_logging.h"

Q_LOGGING_CATEGORY(lcDatabase, "wendro.database", QtInfoMsg)
Q_LOGGING_CATEGORY(lcErrors, "wendro.errors", QtInfoMsg)
Q_LOGGING_CATEGORY(lcPreferences, "wendro.preferences", QtInfoMsg)
