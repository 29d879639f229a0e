#include "screen_awake_logging.h"

Q_LOGGING_CATEGORY(lcScreenAwake, "wendro.screenawake", QtInfoMsg)
