#pragma once

#include <QLoggingCategory>

// The transfer services' log lines ("wendro.transfer").
Q_DECLARE_LOGGING_CATEGORY(lcTransferServices)
