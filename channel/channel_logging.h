#pragma once

// The logging categories of the channels, declared once.
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcChannel)
