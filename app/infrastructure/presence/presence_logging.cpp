#include "presence_logging.h"

Q_LOGGING_CATEGORY(lcPresence, "wendro.presence.repository", QtInfoMsg)
Q_LOGGING_CATEGORY(lcPresenceLifecycle, "wendro.presence.lifecycle", QtInfoMsg)
Q_LOGGING_CATEGORY(lcTrust, "wendro.presence", QtInfoMsg)
Q_LOGGING_CATEGORY(lcQuickText, "wendro.quicktext", QtInfoMsg)
