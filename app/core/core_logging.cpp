#include "core_logging.h"

Q_LOGGING_CATEGORY(lcErrors, "wendro.errors", QtInfoMsg)
Q_LOGGING_CATEGORY(lcPreferences, "wendro.preferences", QtInfoMsg)
