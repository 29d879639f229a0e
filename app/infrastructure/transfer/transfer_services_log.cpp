#include "transfer_services_log.h"

Q_LOGGING_CATEGORY(lcTransferServices, "wendro.transfer", QtInfoMsg)
