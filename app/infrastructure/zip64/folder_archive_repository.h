#pragma once

// Packs a folder for a peer transfer and registers the archive with the host as a temporary
// source, so that it travels like any picked file.
#include "infrastructure/zip64/folder_zip64_builder.h"

#include <memory>

namespace wendro::peer_transfer {

// Packs a folder into one archive that travels as a file; the transfer controller's view.
class FolderArchiver {
public:
    virtual ~FolderArchiver() = default;
    // Fails with FolderZip64Cancelled once `isCancelled` answered true; whatever was made is
    // removed or released on every failure. The caller owns the result's source token.
    virtual QCoro::Task<TransferFile> createArchive(TransferFile folder, FolderZip64Builder::CancelCheck isCancelled,
                                                    FolderZip64Builder::Progress onProgress) = 0;
};

class FolderArchiveRepository : public FolderArchiver {
public:
    // `operations` sends releaseSource; `registrar` registers temporary sources. The composition
    // root passes the one platform client for both.
    FolderArchiveRepository(std::shared_ptr<FolderZip64Builder> builder,
                            std::shared_ptr<NativeTransferPlatform> operations,
                            std::shared_ptr<NativeTransferPlatform> registrar);

    // The registered archive: a file named by the download name, of the archive's size, media
    // type "application/zip", with a source token the host owns.
    QCoro::Task<TransferFile> createArchive(TransferFile folder, FolderZip64Builder::CancelCheck isCancelled,
                                            FolderZip64Builder::Progress onProgress) override;

private:
    std::shared_ptr<FolderZip64Builder> _builder;
    std::shared_ptr<NativeTransferPlatform> _operations;
    std::shared_ptr<NativeTransferPlatform> _registrar;
};

} // namespace wendro::peer_transfer
