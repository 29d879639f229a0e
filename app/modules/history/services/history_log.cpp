/*
 * Defines the wendro.history logging category; debug messages are off by default.
 */
#include "modules/history/services/history_log.h"

Q_LOGGING_CATEGORY(lcHistory, "wendro.history", QtInfoMsg)
