#pragma once

// Packs a picked folder into a stored ZIP64 archive in <temporary>/folder_zip64/<uuid>.zip,
// reading every file through the host's openSource operation. Runs on the UI thread; the bytes
// of each file are copied on a worker thread while the UI thread reports progress.
#include "modules/lan_share/services/lan_share_native_source_reader.h"
#include "modules/peer_transfer/services/folder_zip64_texts.h"
#include "modules/peer_transfer/services/native_transfer_platform.h"

#include <QCoroTask>
#include <QString>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

namespace wendro::peer_transfer {

struct FolderZip64Artifact {
    QString path;
    QString downloadName;
    std::int64_t sizeBytes = 0;
};

// The caller's cancellation check answered true.
class FolderZip64Cancelled : public std::exception {
public:
    const char *what() const noexcept override { return "folder ZIP64 build cancelled"; }
};

class FolderZip64Builder {
public:
    // Both are called on the UI thread only.
    using CancelCheck = std::function<bool()>;
    using Progress = std::function<void(double fraction, const QString &text)>;
    // The folder that holds "folder_zip64"; it must lie inside the host's accepted cache folder.
    using TemporaryDirectory = std::function<QString()>;

    // Without `temporaryDirectory` the application's cache folder is used.
    FolderZip64Builder(std::shared_ptr<NativeTransferPlatform> platform,
                       std::shared_ptr<lan_share::LanShareNativeSourceReader> sourceReader,
                       std::shared_ptr<const FolderZip64Texts> texts, TemporaryDirectory temporaryDirectory = {});

    QCoro::Task<FolderZip64Artifact> build(TransferFile folder, CancelCheck isCancelled, Progress onProgress);
    // Deletes the archive file if it exists; file-system errors are ignored.
    void dispose(const FolderZip64Artifact &artifact) const;

    const FolderZip64Texts &texts() const { return *_texts; }

    // The archive's root entry name and the download name (with ".zip") of a display name.
    QString rootName(const QString &displayName) const;
    QString downloadName(const QString &displayName) const;
    // Not empty, no leading "/", no "\", and no component that is empty, ".", ".." or holds a
    // control character.
    static bool isSafeRelativePath(const QString &path);

private:
    std::shared_ptr<NativeTransferPlatform> _platform;
    std::shared_ptr<lan_share::LanShareNativeSourceReader> _sourceReader;
    std::shared_ptr<const FolderZip64Texts> _texts;
    TemporaryDirectory _temporaryDirectory;
};

} // namespace wendro::peer_transfer
