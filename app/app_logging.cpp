/*
 * Defines the start-up logging category, with debug output off by default.
 */
#include "app_logging.h"

Q_LOGGING_CATEGORY(lcStartup, "wendro.startup", QtInfoMsg)
