#pragma once

// The log category of the transfer history; its lines carry the tag "[History]".
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcHistory)
