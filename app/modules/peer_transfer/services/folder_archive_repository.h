#pragma once

// Packs a folder for a peer transfer and registers the archive with the host as a temporary
// source, so that it travels like any picked file.
#include "modules/peer_transfer/services/folder_zip64_builder.h"

#include <memory>

namespace wendro::peer_transfer {

class FolderArchiveRepository {
public:
    // `operations` sends releaseSource; `registrar` registers temporary sources. The composition
    // root passes the one platform client for both.
    FolderArchiveRepository(std::shared_ptr<FolderZip64Builder> builder,
                            std::shared_ptr<NativeTransferPlatform> operations,
                            std::shared_ptr<NativeTransferPlatform> registrar);

    // The registered archive: a file named by the download name, of the archive's size, media
    // type "application/zip", with a source token the host owns.
    QCoro::Task<TransferFile> createArchive(TransferFile folder, FolderZip64Builder::CancelCheck isCancelled,
                                            FolderZip64Builder::Progress onProgress);

private:
    std::shared_ptr<FolderZip64Builder> _builder;
    std::shared_ptr<NativeTransferPlatform> _operations;
    std::shared_ptr<NativeTransferPlatform> _registrar;
};

} // namespace wendro::peer_transfer
