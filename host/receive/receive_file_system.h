#pragma once

#include "contained_open/contained_open.h"

#include <QString>
#include <QStringList>

#include <utility>

namespace wendro::host {

// The two durable steps of a commit, kept behind an interface so that their failures can be
// injected. Both return 0 on success, else the error number.
class ReceiveFileSystem {
public:
    virtual ~ReceiveFileSystem() = default;

    virtual int fsync(int fd) = 0;
    // Renames `from` to `to` inside `dirFd`, failing with EEXIST instead of replacing anything.
    virtual int renameNoReplace(int dirFd, const QString &from, const QString &to) = 0;
};

// The real calls: fsync(2) and renameat2(2) with RENAME_NOREPLACE. File systems that refuse
// the flag (ntfs-3g, exfat-fuse, fusefat, sshfs and other FUSE mounts answer EINVAL) get the
// same guarantee another way, see renameByLink and renameIntoReservation.
class PosixReceiveFileSystem final : public ReceiveFileSystem {
public:
    int fsync(int fd) override;
    int renameNoReplace(int dirFd, const QString &from, const QString &to) override;
};

// Whether renameat2 refused RENAME_NOREPLACE itself rather than the rename.
bool isNoReplaceUnsupported(int error);

// A file moved without replacing anything: link(2) `from` to `to`, which fails with EEXIST when
// anything is there (also a name that differs only in case on a file system that ignores case),
// then unlink `from`. Gives 0, EEXIST, or the error of link (EPERM, EOPNOTSUPP, EMLINK on file
// systems without hard links) with nothing changed.
int renameByLink(int dirFd, const QString &from, const QString &to);

// A file or folder moved without replacing anything on a file system without hard links: the
// name `to` is first reserved by creating it exclusively (an empty file with O_CREAT|O_EXCL, an
// empty folder with mkdir), which fails with EEXIST when anything is there; then `from` is
// renamed over that reservation, and only while it is still the one made here. A file's
// reservation is held with a read lease from its creation to the rename, so that another program
// opening it for writing meanwhile waits and is seen, and the name is left to it (EEXIST). Gives
// 0, EEXIST, or the error; on failure the reservation is removed again (unless another program
// took it) and `from` is where it was.
int renameIntoReservation(int dirFd, const QString &from, const QString &to);

// Whether the file system holding `dirFd` is known to lose a folder's content when the folder is
// renamed (fusefat does), so that a folder is only ever moved by moveFolderByMembers there.
bool losesFolderContentOnRename(int dirFd);

// A folder moved without renaming it: the folder `to` is made exclusively (EEXIST when anything
// is there), every folder inside `from` is made again inside it and every file renamed into it,
// then the emptied `from` goes. Gives 0 or the first error; an error midway leaves what was
// moved in `to` and the rest in `from`, nothing replaced.
int moveFolderByMembers(int dirFd, const QString &from, const QString &to);

// The system's text for an error number.
QString errnoText(int error);

// Opens `folder` (the receive folder, which the user chose and may itself be reached through a
// link) and then each of `components` below it without following a symbolic link. On failure
// gives an invalid descriptor and the error number.
std::pair<contained::Descriptor, int> openFolderBeneath(const QString &folder, const QStringList &components);

// Opens each of `components` below the open folder `dirFd` without following a symbolic link;
// with no components, a second descriptor of `dirFd` itself.
std::pair<contained::Descriptor, int> openFolderBelow(int dirFd, const QStringList &components);

// Opens the folder `name` inside `dirFd` without following a symbolic link.
std::pair<contained::Descriptor, int> openChildFolder(int dirFd, const QString &name);

enum class EntryKind { Missing, Folder, Other };

// What is at `name` inside `dirFd`, without following a final link (a link is Other).
// Gives the error number of lstat for anything but absence.
std::pair<EntryKind, int> inspectEntry(int dirFd, const QString &name);

// The names in the open folder `folderFd` ("." and ".." left out), or the error number.
std::pair<QStringList, int> listFolder(int folderFd);

// Removes the entry `name` inside `dirFd` with everything below it. Links are removed as links,
// never followed. Gives 0 or the first error number.
int removeTree(int dirFd, const QString &name);

} // namespace wendro::host
