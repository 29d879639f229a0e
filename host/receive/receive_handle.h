#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace wendro::host {

// One file being received. Its bytes lie in `parentComponents` below the receive folder, under
// `currentName`: the temporary file, after the rename the committed file, and for a resumed
// folder member that was already in place the final file from the start.
struct ReceiveHandle {
    QString destinationToken;
    QString receiveFolder;
    QStringList parentComponents;
    QString currentName;
    QString finalName;
    std::optional<QString> relativePath; // as the caller gave it; absent for a single file
    bool alreadyCommitted = false;       // in its final place: a commit only flushes it

    QString currentPath() const;
};

// One folder being received into `receiveFolder`: `rootName` is the staging folder and, once
// the folder was moved into place, the committed folder.
struct FolderReceiveTransaction {
    QString receiveFolder;
    QString rootName;
    QString finalName;
    bool finished = false;
    bool moved = false; // the staging folder was moved into place (finished once also flushed)
    // The folders below the staging folder, as the offer lists them: their members' names reach
    // the drive with the folder's own commit.
    QStringList directories;

    QString rootPath() const;
};

} // namespace wendro::host
