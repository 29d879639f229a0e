#pragma once

// Small file-system helpers of the platform, on paths. Failures are PlatformSystemError.
#include <QString>
#include <QStringList>

#include <optional>
#include <sys/stat.h>

namespace wendro::host {

struct PlatformFileSystem {
    // The path with every symbolic link resolved; none when it cannot be resolved (for
    // example when the item does not exist).
    static std::optional<QString> canonicalPath(const QString &path);
    // canonicalPath, else the absolute, cleaned path as given.
    static QString resolvedOrCleanPath(const QString &path);
    // Whole path components of an absolute, cleaned path ("/a/b" → ["a", "b"]).
    static QStringList components(const QString &path);
    // Whether candidate lies strictly below root, compared by whole components after
    // resolving links in both.
    static bool isStrictlyInside(const QString &candidate, const QString &root);
    // lstat / stat; throws PlatformSystemError.
    static struct stat linkStatus(const QString &path);
    static struct stat status(const QString &path);
    // Whether anything exists at path, without following a final link; errors other than a
    // missing item are thrown.
    static bool existsNoFollow(const QString &path);
    static QString lastComponent(const QString &path);
};

} // namespace wendro::host
