#pragma once

#include <QLoggingCategory>

// The device-transfer controller's log lines and those of its parts
// ("wendro.peer_transfer.controller").
Q_DECLARE_LOGGING_CATEGORY(lcPeerTransfer)
