#pragma once

// Packs a picked folder into a stored ZIP64 archive in <temporary>/folder_zip64/<uuid>.zip,
// reading every file through the host's openSource operation. Runs on the UI thread, which
// resolves each file's source just before it is needed and reports progress; the bytes of a run
// of files are copied one file after another on one worker thread.
#include "infrastructure/transfer/lan_share_native_source_reader.h"
#include "infrastructure/transfer/native_transfer_platform.h"
#include "l10n/app_localizations.h"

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

// Whether `error` is a FolderZip64Cancelled.
bool isFolderZip64Cancelled(const std::exception_ptr &error);

class FolderZip64Builder {
public:
    // Both are called on the UI thread only.
    using CancelCheck = std::function<bool()>;
    using Progress = std::function<void(double fraction, const QString &text)>;
    // The messages of the progress texts and the shared folder's name, asked at every use.
    using Messages = std::function<const l10n::AppLocalizations &()>;
    // The folder that holds "folder_zip64"; it must lie inside the host's accepted cache folder.
    using TemporaryDirectory = std::function<QString()>;

    // Without `messages` those of appL10n() are used, without `temporaryDirectory` the
    // application's cache folder.
    FolderZip64Builder(std::shared_ptr<NativeTransferPlatform> platform,
                       std::shared_ptr<lan_share::LanShareNativeSourceReader> sourceReader, Messages messages = {},
                       TemporaryDirectory temporaryDirectory = {});

    QCoro::Task<FolderZip64Artifact> build(TransferFile folder, CancelCheck isCancelled, Progress onProgress);
    // Deletes the archive file if it exists, on a worker; finishes once it is gone.
    // File-system errors are ignored.
    [[nodiscard]] QCoro::Task<void> dispose(FolderZip64Artifact artifact) const;

    const l10n::AppLocalizations &texts() const { return _messages(); }
    // The reader of content-provider sources, shared with link sharing.
    const std::shared_ptr<lan_share::LanShareNativeSourceReader> &sourceReader() const { return _sourceReader; }

    // The archive's root entry name and the download name (with ".zip") of a display name.
    QString rootName(const QString &displayName) const;
    QString downloadName(const QString &displayName) const;
    // Not empty, no leading "/", no "\", and no component that is empty, ".", ".." or holds a
    // control character.
    static bool isSafeRelativePath(const QString &path);

private:
    struct Build;
    // build's steps, in the order they run. `build` by reference: it lives in build's frame,
    // which awaits each step at once.
    // Every entry written, the index last; the archive made.
    QCoro::Task<FolderZip64Artifact> _writeArchive(Build &build);
    // The archive file created and the folder's lists sorted, on a worker.
    QCoro::Task<void> _openArchiveAndSort(Build &build);
    QCoro::Task<void> _writeDirectories(Build &build);
    // Every file resolved through the host, path-backed ones copied by the worker, and
    // content-provider ones here.
    QCoro::Task<void> _copyFiles(Build &build);
    // The host's answer for file `index`, asked for in batches.
    QCoro::Task<OpenedFolderFile> _nextAnswer(Build &build, qsizetype index);
    // A path-backed file queued for the worker, which the UI thread waits for when it is far
    // enough ahead.
    QCoro::Task<void> _queuePathFile(Build &build, qsizetype index, QString name, OpenedFolderFile answer, QString path);
    // A content-provider file copied chunk by chunk, once the files before it are in.
    QCoro::Task<void> _copyProviderFile(Build &build, qsizetype index, QString name);

    std::shared_ptr<NativeTransferPlatform> _platform;
    std::shared_ptr<lan_share::LanShareNativeSourceReader> _sourceReader;
    Messages _messages;
    TemporaryDirectory _temporaryDirectory;
};

} // namespace wendro::peer_transfer
