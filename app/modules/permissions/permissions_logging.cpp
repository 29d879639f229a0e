/*
 * Defines the privacy page's log category, with debug messages off by default.
 */
#include "permissions_logging.h"

Q_LOGGING_CATEGORY(lcPrivacy, "wendro.privacy", QtInfoMsg)
