#pragma once

// The logging categories of receiving, declared once.
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcReceive)
Q_DECLARE_LOGGING_CATEGORY(lcDestinations)
