#include "resumable_logging.h"

Q_LOGGING_CATEGORY(lcResume, "wendro.transfer.resume", QtInfoMsg)
