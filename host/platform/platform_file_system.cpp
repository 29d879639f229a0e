#include "host/platform/platform_file_system.h"

#include "host/platform/stable_platform_error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace wendro::host {

std::optional<QString> PlatformFileSystem::canonicalPath(const QString &path)
{
    if (path.isEmpty())
        return std::nullopt;
    const QByteArray encoded = QFile::encodeName(path);
    char *resolved = ::realpath(encoded.constData(), nullptr);
    if (!resolved)
        return std::nullopt;
    QString text = QFile::decodeName(resolved);
    std::free(resolved);
    return text;
}

QString PlatformFileSystem::resolvedOrCleanPath(const QString &path)
{
    if (auto canonical = canonicalPath(path))
        return *canonical;
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

QStringList PlatformFileSystem::components(const QString &path)
{
    return QDir::cleanPath(path).split(QLatin1Char('/'), Qt::SkipEmptyParts);
}

bool PlatformFileSystem::isStrictlyInside(const QString &candidate, const QString &root)
{
    const QStringList inner = components(resolvedOrCleanPath(candidate));
    const QStringList outer = components(resolvedOrCleanPath(root));
    if (inner.size() <= outer.size())
        return false;
    for (qsizetype i = 0; i < outer.size(); ++i) {
        if (inner.at(i) != outer.at(i))
            return false;
    }
    return true;
}

struct stat PlatformFileSystem::linkStatus(const QString &path)
{
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        throw PlatformSystemError::fromErrno(errno, path);
    return info;
}

struct stat PlatformFileSystem::status(const QString &path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        throw PlatformSystemError::fromErrno(errno, path);
    return info;
}

bool PlatformFileSystem::existsNoFollow(const QString &path)
{
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) == 0)
        return true;
    if (errno == ENOENT || errno == ENOTDIR)
        return false;
    throw PlatformSystemError::fromErrno(errno, path);
}

QString PlatformFileSystem::lastComponent(const QString &path)
{
    const QString cleaned = QDir::cleanPath(path);
    const qsizetype slash = cleaned.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? cleaned : cleaned.mid(slash + 1);
}

} // namespace wendro::host
