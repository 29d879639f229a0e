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

class ReceivePartials {
public:
    ReceivePartials(HostSettings &settings, const ReceiveService &receives);

    // A receive of the transfer begins in `receiveFolder`: a single file (with its file id) or
    // a folder (no file id). A record that cannot be written is logged; the receive goes on.
    void noteReceive(const QString &transferId, const QString &receiveFolder, const std::optional<QString> &fileId);

    // The transfer ends for good: with `deletePartial` its partial data is removed first. The
    // record goes once nothing of the transfer is left; a deletion that fails is logged and
    // keeps the record, so that the next sweep tries again.
    void discard(const QString &transferId, bool deletePartial);

    // Removes, in the default receive folder and in every recorded one, the partial data of
    // every transfer not in `keep`, and the records of those transfers. Gives the number of
    // entries removed.
    int discardStale(const QSet<QString> &keep, const std::optional<QString> &defaultFolder);

private:
    struct Outcome {
        int removed = 0;
        bool failed = false;
        bool inUse = false; // a receive in progress holds it
    };
    // Removes `name` in the folder when it is of the expected kind and not in use.
    Outcome removeEntry(int folderFd, const QString &name, bool asFolder) const;
    bool isInUse(const QString &name) const;
    void forget(const QString &transferId);

    HostSettings &_settings;
    const ReceiveService &_receives;
};

} // namespace wendro::host
