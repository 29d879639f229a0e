#pragma once

// A base for engine stand-ins that do not rank devices: the devices the user trusts are taken
// and dropped, so the stand-in's nearby lists keep their own order.
#include "engine/engine_bridge_api.h"

#include <QStringList>

namespace wendro::test {

class NonRankingEngineApi : public engine::EngineBridgeApi {
public:
    QCoro::Task<void> setTrustedDevices(engine::U64, QStringList) override { co_return; }
};

} // namespace wendro::test
