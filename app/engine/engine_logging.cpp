/*
 * Defines the engine bridge's log category, with debug messages off by default.
 */
#include "engine_logging.h"

Q_LOGGING_CATEGORY(lcEngineBridge, "wendro.engine", QtInfoMsg)
