#pragma once

// Where the share server gets a fresh readable source for each download request. Preparing and
// releasing sources belong to the same repository; the server needs only this.
#include "modules/lan_share/domain/lan_share_records.h"
#include "modules/lan_share/services/lan_share_readable_source.h"

#include <QCoroTask>

#include <memory>

namespace wendro::lan_share {

class LanShareSourceRepository {
public:
    virtual ~LanShareSourceRepository() = default;

    // A readable source over the bytes of the preparation, opened anew for one request. Fails
    // with a platform error when the source can no longer be opened.
    virtual QCoro::Task<std::shared_ptr<LanShareReadableSource>> resolveDownloadSource(PreparedLanShareSource prepared) = 0;
};

} // namespace wendro::lan_share
