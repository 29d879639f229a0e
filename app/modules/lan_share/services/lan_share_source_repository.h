#pragma once

// Preparing, reopening and releasing the sources of link sharing. The server needs only
// resolveDownloadSource; the link-sharing controller uses the rest.
#include "modules/lan_share/domain/lan_share_records.h"
#include "modules/lan_share/services/lan_share_readable_source.h"

#include <QCoroTask>
#include <QString>

#include <exception>
#include <functional>
#include <memory>

namespace wendro::lan_share {

// The caller of prepare cancelled it.
class LanSharePreparationCancelled : public std::exception {
public:
    const char *what() const noexcept override { return "link-share preparation cancelled"; }
};

class LanShareSourceRepository {
public:
    // Both are called on the UI thread only.
    using CancelCheck = std::function<bool()>;
    using Progress = std::function<void(double fraction, const QString &text)>;

    virtual ~LanShareSourceRepository() = default;

    // The bytes to serve for a picked file (where it lies) or folder (packed into a temporary
    // archive), with their size, SHA-256 and download name. Fails with
    // LanSharePreparationCancelled once isCancelled answered true.
    virtual QCoro::Task<PreparedLanShareSource> prepare(peer_transfer::TransferFile file, CancelCheck isCancelled,
                                                        Progress onProgress) = 0;

    // A readable source over the bytes of the preparation, opened anew for one request. Fails
    // with a platform error when the source can no longer be opened.
    virtual QCoro::Task<std::shared_ptr<LanShareReadableSource>> resolveDownloadSource(PreparedLanShareSource prepared) = 0;

    // Deletes the archive of a folder and, unless releaseSource is false, releases the token.
    virtual QCoro::Task<void> disposePrepared(PreparedLanShareSource prepared, bool releaseSource = true) = 0;

    // Gives a picked source token back to the host, at most once per token; a failed release
    // may be tried again.
    virtual QCoro::Task<void> releaseSourceToken(peer_transfer::TransferFile file) = 0;
};

} // namespace wendro::lan_share
