#include "peer_transfer_logging.h"

Q_LOGGING_CATEGORY(lcPeerTransfer, "wendro.peer_transfer.controller", QtInfoMsg)
