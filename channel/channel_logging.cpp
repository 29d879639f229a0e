#include "channel_logging.h"

Q_LOGGING_CATEGORY(lcChannel, "wendro.channel", QtInfoMsg)
