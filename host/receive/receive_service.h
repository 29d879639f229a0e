#pragma once

#include "host/receive/receive_logging.h"

#include "receive_file_system.h"
#include "receive_handle.h"
#include "receive_request.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>


namespace wendro::host {

// Receives files and folders into receive folders named by destination tokens. Owns the receive
// handles (by commit token) and the folder receives (by destination token). Every operation
// either succeeds or throws ReceiveError / FileSystemError and leaves the tables as they were,
// except where noted. The requests are the ones read from the channel (receive_request.h): their
// commit profile, file ids and names have been checked there.
//
// Nothing below a receive folder is reached through a symbolic link: every step opens the
// folders one by one from the receive folder with O_NOFOLLOW and works relative to them.
class ReceiveService {
public:
    // The receive folder of a destination token that is registered and available.
    using DestinationLookup = std::function<std::optional<QString>(const QString &destinationToken)>;
    // A fresh token; throws the token error when none can be made.
    using TokenSource = std::function<QString()>;

    ReceiveService(DestinationLookup destinations, TokenSource newToken,
                   std::shared_ptr<ReceiveFileSystem> fileSystem = std::make_shared<PosixReceiveFileSystem>());

    struct Prepared {
        QString path;
        QString commitToken;
    };
    Prepared prepareReceive(const PrepareReceiveRequest &request);

    // Gives the path the file was committed to (not part of the answer; for logs and tests).
    QString commitReceive(const CommitReceiveRequest &request);

    // "already_released", "partial_preserved", "temporary_deleted" or "temporary_missing".
    QString cleanupReceive(const QString &commitToken, bool preservePartial);

    void beginReceiveFolder(const BeginReceiveFolderRequest &request);

    // Gives the path of the committed folder (not part of the answer).
    QString finishReceiveFolder(const QString &token);

    // "folder_already_released", "folder_partial_preserved", "folder_removed" or
    // "folder_already_missing".
    QString cleanupReceiveFolder(const QString &token, bool preservePartial);

    // "folder_committed".
    QString completeReceiveFolder(const QString &token);

    // Lets go of every receive into the destination without deleting anything on disk: a
    // finished folder is committed, and unfinished data stays for a resume.
    void releaseReceivesOf(const QString &destinationToken);

    // Lets go of every receive; everything unfinished stays on disk for a later resume.
    void dropAll();

    const QHash<QString, ReceiveHandle> &receiveHandles() const { return _receiveHandles; }
    const QHash<QString, FolderReceiveTransaction> &folderReceives() const { return _folderReceives; }

private:
    QString commitSingleFile(int dirFd, const ReceiveHandle &handle);
    void dropHandlesOf(const QString &destinationToken);

    DestinationLookup _destinations;
    TokenSource _newToken;
    std::shared_ptr<ReceiveFileSystem> _fileSystem;
    QHash<QString, ReceiveHandle> _receiveHandles;
    QHash<QString, FolderReceiveTransaction> _folderReceives;
};

} // namespace wendro::host
