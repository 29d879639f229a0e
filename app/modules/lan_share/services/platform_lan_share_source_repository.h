#pragma once

// The link-share sources over the host's transfer platform: a picked file is opened through
// openSource for every use, a picked folder is packed by the folder ZIP64 builder into a
// temporary archive that is served instead. Hashing of local files runs on a worker thread.
#include "infrastructure/transfer/lan_share_native_source_reader.h"
#include "infrastructure/transfer/native_transfer_platform.h"
#include "infrastructure/zip64/folder_zip64_builder.h"
#include "l10n/app_l10n.h"
#include "modules/lan_share/services/lan_share_source_repository.h"

#include <QSet>

#include <memory>

namespace wendro::lan_share {

class PlatformLanShareSourceRepository : public LanShareSourceRepository {
public:
    // The messages of the language current at the call.
    using Messages = std::function<const l10n::AppLocalizations &()>;

    PlatformLanShareSourceRepository(std::shared_ptr<peer_transfer::NativeTransferPlatform> platform,
                                     std::shared_ptr<LanShareNativeSourceReader> sourceReader,
                                     std::shared_ptr<peer_transfer::FolderZip64Builder> builder,
                                     Messages messages = &l10n::appL10n);

    QCoro::Task<PreparedLanShareSource> prepare(peer_transfer::TransferFile file, CancelCheck isCancelled,
                                                Progress onProgress) override;
    QCoro::Task<std::shared_ptr<LanShareReadableSource>> resolveDownloadSource(PreparedLanShareSource prepared) override;
    QCoro::Task<void> disposePrepared(PreparedLanShareSource prepared, bool releaseSource = true) override;
    QCoro::Task<void> releaseSourceToken(peer_transfer::TransferFile file) override;

    // The display name with "/", "\" and control characters replaced by "_", trimmed; the
    // shared-file name when nothing is left.
    QString safeDownloadName(const QString &displayName) const;

    // The SHA-256 of the whole source as 64 lower-case hexadecimal digits; fails with
    // "size_mismatch" as soon as the source turns out longer or, at its end, shorter than
    // expectedSize. A source with a descriptor is read on a worker thread.
    static QCoro::Task<QString> hashSource(std::shared_ptr<LanShareReadableSource> source, std::int64_t expectedSize,
                                           CancelCheck isCancelled, std::function<void(double)> onProgress);

private:
    QCoro::Task<std::shared_ptr<LanShareReadableSource>> resolveSource(peer_transfer::TransferFile file,
                                                                       std::int64_t expectedSize);
    QCoro::Task<PreparedLanShareSource> prepareFile(peer_transfer::TransferFile file, CancelCheck isCancelled,
                                                    Progress onProgress);
    QCoro::Task<PreparedLanShareSource> prepareFolder(peer_transfer::TransferFile folder, CancelCheck isCancelled,
                                                      Progress onProgress);

    std::shared_ptr<peer_transfer::NativeTransferPlatform> _platform;
    std::shared_ptr<LanShareNativeSourceReader> _sourceReader;
    std::shared_ptr<peer_transfer::FolderZip64Builder> _builder;
    Messages _messages;
    // Never emptied: a token is released at most once per run of the program.
    QSet<QString> _releasedTokens;
};

} // namespace wendro::lan_share
