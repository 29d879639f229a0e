#pragma once

// Small disk fixtures for the receive tests: every path is inside the test's own QTemporaryDir.
#include "host/receive/receive_error.h"
#include "host/receive/receive_file_system.h"
#include "support/unprivileged.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

namespace wendro::host::test {

inline QByteArray encoded(const QString &path)
{
    return QFile::encodeName(path);
}

inline void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(file.write(content), content.size());
}

inline QByteArray readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArrayLiteral("<unreadable>");
    return file.readAll();
}

inline void makeDir(const QString &path)
{
    ASSERT_EQ(::mkdir(encoded(path).constData(), 0755), 0) << path.toStdString();
}

inline void makeLink(const QString &target, const QString &linkPath)
{
    ASSERT_EQ(::symlink(encoded(target).constData(), encoded(linkPath).constData()), 0) << linkPath.toStdString();
}

// What is at the path without following a final link: "missing", "file", "dir" or "link".
inline std::string entryKind(const QString &path)
{
    struct stat info {};
    if (::lstat(encoded(path).constData(), &info) != 0)
        return "missing";
    if (S_ISLNK(info.st_mode))
        return "link";
    if (S_ISDIR(info.st_mode))
        return "dir";
    return "file";
}

inline QStringList entries(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

inline mode_t permissionBits(const QString &path)
{
    struct stat info {};
    ::lstat(encoded(path).constData(), &info);
    return info.st_mode & 07777;
}

// Runs `body` and gives the code and message of the receive error it threw, or "" when none.
inline std::pair<std::string, std::string> failureOf(const std::function<void()> &body)
{
    try {
        body();
    } catch (const ReceiveError &error) {
        return {error.code().toStdString(), error.message().toStdString()};
    } catch (const FileSystemError &error) {
        return {"<file system>", error.description().toStdString()};
    }
    return {"", ""};
}

// Counts tokens "token-1", "token-2", ... so tests can name them.
struct CountingTokens {
    int next = 0;
    QString operator()() { return QStringLiteral("token-%1").arg(++next); }
};

// The real calls, with a failure injected into the n-th fsync or rename, and a hook that runs
// just before each rename (to make a name appear between the check and the rename).
class InjectingFileSystem final : public ReceiveFileSystem {
public:
    int failFsyncAt = 0;  // 1-based call number, 0 for never
    int fsyncError = EIO;
    int failRenameAt = 0;
    int renameError = EIO;
    std::function<void(int dirFd, const QString &to)> beforeRename;

    int fsyncCalls = 0;
    int renameCalls = 0;
    QStringList fsynced; // the path of every descriptor flushed, in order

    int fsync(int fd) override
    {
        fsynced.append(QFileInfo(QStringLiteral("/proc/self/fd/%1").arg(fd)).symLinkTarget());
        if (++fsyncCalls == failFsyncAt)
            return fsyncError;
        return _real.fsync(fd);
    }
    int renameNoReplace(int dirFd, const QString &from, const QString &to) override
    {
        if (++renameCalls == failRenameAt)
            return renameError;
        if (beforeRename)
            beforeRename(dirFd, to);
        return _real.renameNoReplace(dirFd, from, to);
    }

private:
    PosixReceiveFileSystem _real;
};

// Permission cases run their body as another user: see support/unprivileged.h.
using wendro::test::runUnprivileged;

} // namespace wendro::host::test
