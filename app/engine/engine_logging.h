#pragma once

// The logging categories of the engine bridge, declared once.
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcEngineBridge)
