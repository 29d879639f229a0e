#pragma once

// The logging categories of presence, the trust store and Quick Text, declared once.
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcPresence)
Q_DECLARE_LOGGING_CATEGORY(lcPresenceLifecycle)
Q_DECLARE_LOGGING_CATEGORY(lcTrust)
Q_DECLARE_LOGGING_CATEGORY(lcQuickText)
