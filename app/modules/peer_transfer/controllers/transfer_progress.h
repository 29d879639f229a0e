#pragma once

#include "infrastructure/transfer_records/transfer_records.h"

#include <QString>
#include <QtGlobal>

#include <optional>

namespace wendro::peer_transfer {

// What the page shows of the transfer's progress: bytes, files and the two digests. The
// controller replaces it whole and announces each field that changed.
struct TransferProgress {
    qint64 transferredBytes = 0;
    qint64 totalBytes = 0;
    std::optional<QString> currentFile;
    qint64 completedFiles = 0;
    qint64 totalFiles = 0;
    std::optional<QString> expectedBlake3;
    std::optional<QString> actualBlake3;

    // Nothing of this many bytes and files has moved yet; no digests.
    static TransferProgress start(qint64 totalBytes, qint64 totalFiles)
    {
        TransferProgress progress;
        progress.totalBytes = totalBytes;
        progress.totalFiles = totalFiles;
        return progress;
    }

    // Of this content: a folder counts its files, anything else is one file.
    static TransferProgress start(const TransferFile &content)
    {
        return start(content.sizeBytes, content.kind == TransferSourceKind::folder ? content.fileCount() : 1);
    }

    // The same with the digests of `shown`.
    TransferProgress withDigestsOf(const TransferProgress &shown) const
    {
        TransferProgress progress = *this;
        progress.expectedBlake3 = shown.expectedBlake3;
        progress.actualBlake3 = shown.actualBlake3;
        return progress;
    }

    // After this snapshot: its counters, current file and digests; its totals only where it
    // knows them.
    TransferProgress after(const TransferSnapshot &snapshot) const
    {
        TransferProgress progress = *this;
        progress.transferredBytes = snapshot.transferredBytes;
        if (snapshot.totalBytes > 0)
            progress.totalBytes = snapshot.totalBytes;
        progress.expectedBlake3 = snapshot.sourceBlake3;
        progress.actualBlake3 = snapshot.targetBlake3;
        progress.currentFile = snapshot.currentFile;
        progress.completedFiles = snapshot.completedFiles;
        if (snapshot.totalFiles > 0)
            progress.totalFiles = snapshot.totalFiles;
        return progress;
    }
};

} // namespace wendro::peer_transfer
