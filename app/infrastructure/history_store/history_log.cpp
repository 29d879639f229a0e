#include "infrastructure/history_store/history_log.h"

Q_LOGGING_CATEGORY(lcHistory, "wendro.history", QtInfoMsg)
