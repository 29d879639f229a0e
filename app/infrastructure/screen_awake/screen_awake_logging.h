#pragma once

// The logging categories of the screen-awake coordinator, declared once.
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcScreenAwake)
