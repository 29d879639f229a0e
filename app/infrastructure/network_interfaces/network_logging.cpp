#include "network_logging.h"

Q_LOGGING_CATEGORY(lcNetwork, "wendro.network", QtInfoMsg)
