#pragma once

// The logging category of the resumable tasks, declared once ("wendro.transfer.resume").
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcResume)
