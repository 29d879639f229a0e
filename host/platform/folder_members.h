#pragma once

// The members of one folder source, reached through the folder's open descriptor. Each member
// is resolved with one walk below that descriptor that follows no symbolic link at all, in
// place of resolving the member's and the folder's paths and comparing them. Within one batch
// of checks, the members of one directory share the walk to it, and each is then looked at by
// its last name without following it.
#include "contained_open/contained_open.h"
#include "host/platform/folder_scan.h"

#include <QByteArray>
#include <QString>

#include <optional>

#include <sys/stat.h>
#include <sys/types.h>

namespace wendro::host {

class FolderMembers {
public:
    // Opens nothing yet: the folder is opened at the first check. `picked` is the folder the scan
    // listed; the folder's path must lead to it at every check, the first included, else the
    // check is the host error `file_access_lost` "所选文件夹已被移动或替换。". Without it the
    // folder found at the first check is the one every later check compares with.
    explicit FolderMembers(QString folderPath, std::optional<FolderIdentity> picked = std::nullopt);
    FolderMembers(const FolderMembers &) = delete;
    FolderMembers &operator=(const FolderMembers &) = delete;

    // Checks that `relativePath` (already a safe relative path) names a regular file below the
    // folder, reached without any symbolic link on the way or at its end. A link, an item that
    // is not a regular file, or a folder path that now names another folder is the host error
    // `file_access_lost` "文件夹中的文件类型已发生变化。"; a failure to reach the item (for
    // example it was deleted) is a PlatformSystemError.
    // Answers what fstat saw of the checked file. With `folderChecked` the folder's path is not
    // looked at again: the caller checked it for an earlier file of the same batch.
    struct stat checkRegularFile(const QString &relativePath, bool folderChecked = false);
    // The folder the checks compare with; valid after a check succeeded.
    FolderIdentity folder() const { return FolderIdentity{static_cast<std::uint64_t>(_device), static_cast<std::uint64_t>(_inode)}; }

private:
    int folderDescriptor();
    // A descriptor of `directory` (a member's folder path below the folder), reached without a
    // link on the way; the errors are those of checkRegularFile for `relativePath`.
    int directoryBeneath(int folder, const QByteArray &directory, const QString &relativePath);
    void forgetDirectory();
    // The item's full path, for error messages.
    QString itemPath(const QString &relativePath) const;

    QString _folderPath;
    QByteArray _encodedFolderPath;
    contained::Descriptor _fd;
    // The directory of the last member checked in the current batch, and its descriptor.
    QByteArray _directory;
    contained::Descriptor _directoryFd;
    std::optional<FolderIdentity> _picked;
    dev_t _device = 0;
    ino_t _inode = 0;
};

} // namespace wendro::host
