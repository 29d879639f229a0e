#pragma once

// The logging categories of the network module, declared once.
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcNetwork)
