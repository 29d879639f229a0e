#include "modules/lan_share/services/lan_share_log.h"

Q_LOGGING_CATEGORY(lcLanShare, "wendro.lanshare", QtInfoMsg)
