/*
 * Defines the two receive logging categories, both silent below info by default.
 */
#include "receive_logging.h"

Q_LOGGING_CATEGORY(lcReceive, "wendro.host.receive", QtInfoMsg)
Q_LOGGING_CATEGORY(lcDestinations, "wendro.host.destination", QtInfoMsg)
