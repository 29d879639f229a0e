#pragma once

// The logging categories of the privacy page, declared once.
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcPrivacy)
