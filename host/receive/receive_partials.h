#pragma once

// Where the partial data of each receive lies, and removing it once its transfer can no longer
// be resumed.
//
// A receive's partial data is the temporary file of a single file (".wend-<fileid>.part") or
// the staging folder of a folder (".wend-folder-<transferid>.part"), directly inside the receive
// folder. When a receive of a transfer id begins, the host settings record the receive folder
// (its canonical path) and, for a single file, its file id:
//
//   LINUX_RESUME_RECEIVE_FOLDER_<transferid>   the receive folder
//   LINUX_RESUME_RECEIVE_FILE_<transferid>     the file id of the single file's temporary file
//
// Only entries of exactly those two name forms, of that transfer, are ever deleted: a regular
// file for the temporary name, a real folder (removed without following any link) for the
// staging name. A receive folder that moved or was replaced by a link is left alone, and so is
// anything a receive in progress uses.
#include "host/platform/host_settings.h"
#include "host/receive/receive_service.h"

#include <QSet>
#include <QString>

#include <optional>

namespace wendro::host {

// The records live in the host settings, which belong to the main thread; the receive tables and
// the receive folders belong to the receive side's worker. So each sweep is planned from the
// records on the main thread, done on the worker, and settled in the records on the main thread
// again; every method says where it runs.
class ReceivePartials {
public:
    ReceivePartials(HostSettings &settings, const ReceiveService &receives);

    // Main thread. A receive of the transfer begins in `receiveFolder`: a single file (with its
    // file id) or a folder (no file id). A record that cannot be written is logged; the receive
    // goes on.
    void noteReceive(const QString &transferId, const QString &receiveFolder, const std::optional<QString> &fileId);

    // The end of a transfer for good, as its records tell it.
    struct Discard {
        QString transferId;
        // The recorded receive folder, when its partial data is to be removed.
        std::optional<QString> folder;
        std::optional<QString> fileId;
    };
    // Main thread. With `deletePartial` the partial data is to be removed first.
    Discard planDiscard(const QString &transferId, bool deletePartial) const;
    // Worker. Removes the transfer's partial data; false when a deletion failed or a receive in
    // progress holds it, so that the record stays and the next sweep tries again.
    bool removeDiscarded(const Discard &plan) const;

    // Every recorded transfer not kept, in the default receive folder and every recorded one.
    struct Sweep {
        QSet<QString> keep;
        QSet<QString> recorded;
        QSet<QString> keptFileIds;
        QStringList folders;
    };
    // Main thread.
    Sweep planSweep(const QSet<QString> &keep, const std::optional<QString> &defaultFolder) const;
    struct Swept {
        int removed = 0;
        // Folders that could not be cleaned, or hold a receive in progress.
        QSet<QString> failedFolders;
    };
    // Worker. Removes the partial data of every transfer not kept.
    Swept sweep(const Sweep &plan) const;
    // Main thread. Forgets the transfers whose partial data is gone (or lay in a folder that no
    // longer exists). Gives the number of entries removed.
    int settleSweep(const Sweep &plan, const Swept &swept);

    // Main thread. The records of the transfer go.
    void forget(const QString &transferId);

private:
    struct Outcome {
        int removed = 0;
        bool failed = false;
        bool inUse = false; // a receive in progress holds it
    };
    // Removes `name` in the folder when it is of the expected kind and not in use.
    Outcome removeEntry(int folderFd, const QString &name, bool asFolder) const;
    bool isInUse(const QString &name) const;

    HostSettings &_settings;
    const ReceiveService &_receives;
};

} // namespace wendro::host
