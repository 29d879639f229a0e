#pragma once

#include "host/receive/receive_logging.h"

#include "receive_file_system.h"
#include "receive_handle.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>


namespace wendro::host {

inline constexpr auto kCommitProfile = "POSIX_ATOMIC_V1";

// Receives files and folders into receive folders named by destination tokens. Owns the receive
// handles (by commit token) and the folder receives (by destination token). Every operation
// either succeeds or throws ReceiveError / FileSystemError and leaves the tables as they were,
// except where noted.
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

    // Throws destination_commit_unsupported for any profile but POSIX_ATOMIC_V1.
    static void checkCommitProfile(const QString &commitProfile);

    struct PrepareRequest {
        QString commitProfile;
        QString token;
        bool resumeRequested = false;
        QString fileId;
        QString fileName;
        std::optional<QString> relativePath;
        // The size the sender offered for this file, when it says.
        std::optional<std::int64_t> sizeBytes;
    };
    struct Prepared {
        QString path;
        QString commitToken;
    };
    Prepared prepareReceive(const PrepareRequest &request);

    struct CommitRequest {
        QString commitProfile;
        QString token;
        QString commitToken;
        QString fileName;
        std::optional<QString> relativePath;
    };
    // Gives the path the file was committed to (not part of the answer; for logs and tests).
    QString commitReceive(const CommitRequest &request);

    // "already_released", "partial_preserved", "temporary_deleted" or "temporary_missing".
    QString cleanupReceive(const QString &commitToken, bool preservePartial);

    struct BeginFolderRequest {
        QString commitProfile;
        QString token;
        QString transferId;
        bool resumeRequested = false;
        QString fileName;
        QStringList directories;
    };
    void beginReceiveFolder(const BeginFolderRequest &request);

    // Gives the path of the committed folder (not part of the answer).
    QString finishReceiveFolder(const QString &commitProfile, const QString &token);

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
