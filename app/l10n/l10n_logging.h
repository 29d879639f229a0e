#pragma once

#include <QLoggingCategory>

// The logging category of the localization area, "wendro.l10n", information and above.
Q_DECLARE_LOGGING_CATEGORY(lcL10n)
