#include "folder_archive_repository.h"

#include "core/errors.h"
#include "infrastructure/transfer/transfer_services_log.h"

#include <optional>

namespace wendro::peer_transfer {

FolderArchiveRepository::FolderArchiveRepository(std::shared_ptr<FolderZip64Builder> builder,
                                                 std::shared_ptr<NativeTransferPlatform> operations,
                                                 std::shared_ptr<NativeTransferPlatform> registrar)
    : _builder(std::move(builder)), _operations(std::move(operations)), _registrar(std::move(registrar))
{
}

QCoro::Task<TransferFile> FolderArchiveRepository::createArchive(TransferFile folder,
                                                                 FolderZip64Builder::CancelCheck isCancelled,
                                                                 FolderZip64Builder::Progress onProgress)
{
    auto report = [&onProgress](double fraction, const QString &text) {
        if (onProgress)
            onProgress(fraction, text);
    };
    auto checkCancelled = [&isCancelled] {
        if (isCancelled && isCancelled())
            throw FolderZip64Cancelled();
    };
    const QString mediaType = QStringLiteral("application/zip");

    std::optional<FolderZip64Artifact> artifact;
    std::optional<TransferFile> registered;
    std::exception_ptr failure;
    try {
        FolderZip64Builder::Progress scaled = [&report](double fraction, const QString &text) {
            report(fraction * 0.98, text);
        };
        artifact = co_await _builder->build(folder, isCancelled, scaled);
        checkCancelled();
        report(0.99, _builder->texts().peerTransferZip64Preparing());
        registered = co_await _registrar->registerTemporarySource(artifact->downloadName, artifact->sizeBytes,
                                                                  mediaType, artifact->path);
        checkCancelled();
        report(1.0, _builder->texts().peerTransferZip64ReadyToSend());
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return *registered;

    if (registered) {
        // The host owns the file since registration and deletes it on release.
        PlatformOperationDto release =
            PlatformOperationDto::withToken(PlatformOperationKindDto::releaseSource, registered->sourceToken);
        try {
            co_await _operations->dispatch(std::move(release));
        } catch (const std::exception &e) {
            qCWarning(lcTransferServices).noquote().nospace()
                << "[FolderZip64:App] 释放已注册的压缩包失败：" << e.what();
        }
    } else if (artifact) {
        co_await _builder->dispose(*artifact);
    }
    std::rethrow_exception(failure);
}

} // namespace wendro::peer_transfer
