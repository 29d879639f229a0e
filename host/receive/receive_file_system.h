#pragma once

#include <QString>
#include <QStringList>

#include <utility>

namespace wendro::host {

// An owned file descriptor, closed when it goes away.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : _fd(fd) {}
    UniqueFd(UniqueFd &&other) noexcept : _fd(std::exchange(other._fd, -1)) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept;
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd();

    int get() const { return _fd; }
    bool isValid() const { return _fd >= 0; }

private:
    int _fd = -1;
};

// The two durable steps of a commit, kept behind an interface so that their failures can be
// injected. Both return 0 on success, else the error number.
class ReceiveFileSystem {
public:
    virtual ~ReceiveFileSystem() = default;

    virtual int fsync(int fd) = 0;
    // Renames `from` to `to` inside `dirFd`, failing with EEXIST instead of replacing anything.
    virtual int renameNoReplace(int dirFd, const QString &from, const QString &to) = 0;
};

// The real calls: fsync(2) and renameat2(2) with RENAME_NOREPLACE.
class PosixReceiveFileSystem final : public ReceiveFileSystem {
public:
    int fsync(int fd) override;
    int renameNoReplace(int dirFd, const QString &from, const QString &to) override;
};

// The system's text for an error number.
QString errnoText(int error);

// Opens `folder` (the receive folder, which the user chose and may itself be reached through a
// link) and then each of `components` below it without following a symbolic link. On failure
// gives an invalid descriptor and the error number.
std::pair<UniqueFd, int> openFolderBeneath(const QString &folder, const QStringList &components);

// Opens each of `components` below the open folder `dirFd` without following a symbolic link;
// with no components, a second descriptor of `dirFd` itself.
std::pair<UniqueFd, int> openFolderBelow(int dirFd, const QStringList &components);

// Opens the folder `name` inside `dirFd` without following a symbolic link.
std::pair<UniqueFd, int> openChildFolder(int dirFd, const QString &name);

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
