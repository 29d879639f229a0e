/*
 * Holds the single definition of the localization code's logging category.
 */
#include "l10n/l10n_logging.h"

Q_LOGGING_CATEGORY(lcL10n, "wendro.l10n", QtInfoMsg)
