#include "host/platform/folder_scan.h"
#include "host/platform/host_logging.h"

#include "host/platform/name_rules.h"
#include "host/platform/stable_platform_error.h"

#include <QElapsedTimer>
#include <QFile>
#include "channel/message_codec.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace wendro::host {

using channel::ChannelList;
using channel::ChannelMap;

namespace {

StablePlatformError unreadable(const QString &message)
{
    return StablePlatformError(QStringLiteral("folder_unreadable"), message);
}

// A strict UTF-8 decode; none when the bytes are not valid UTF-8.
std::optional<QString> decodeName(const char *bytes)
{
    return channel::decodeUtf8(QByteArrayView(bytes));
}

struct DirCloser {
    void operator()(DIR *dir) const { closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

struct Level {
    DirPtr dir;
    QString prefix; // relative path of this directory, empty for the root
    std::size_t pathBytes = 0; // length of this directory's full path in bytes
};

std::int64_t modifiedMs(const struct stat &info)
{
    const std::int64_t ms = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000 +
                            static_cast<std::int64_t>(info.st_mtim.tv_nsec) / 1000000;
    return ms < 0 ? 0 : ms;
}

} // namespace

bool FolderScan::scalarLess(const QString &left, const QString &right)
{
    const QList<uint> a = left.normalized(QString::NormalizationForm_C).toUcs4();
    const QList<uint> b = right.normalized(QString::NormalizationForm_C).toUcs4();
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

void FolderScan::sortByScalars(QStringList &texts)
{
    std::vector<std::pair<QList<uint>, QString>> keyed;
    keyed.reserve(static_cast<size_t>(texts.size()));
    for (QString &text : texts)
        keyed.emplace_back(text.normalized(QString::NormalizationForm_C).toUcs4(), std::move(text));
    std::sort(keyed.begin(), keyed.end(), [](const auto &a, const auto &b) {
        return std::lexicographical_compare(a.first.begin(), a.first.end(), b.first.begin(), b.first.end());
    });
    texts.clear();
    for (auto &entry : keyed)
        texts.append(std::move(entry.second));
}

namespace {

// The picked folder, opened for its enumeration; its identity goes to `result`.
DirPtr openRootFolder(const QByteArray &rootPath, FolderScanResult &result)
{
    const int rootFd = ::open(rootPath.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DirPtr rootDir(rootFd >= 0 ? ::fdopendir(rootFd) : nullptr);
    if (!rootDir) {
        if (rootFd >= 0)
            ::close(rootFd);
        throw unreadable(QStringLiteral("无法枚举所选文件夹。"));
    }
    struct stat rootInfo {};
    if (::fstat(::dirfd(rootDir.get()), &rootInfo) != 0)
        throw unreadable(QStringLiteral("无法枚举所选文件夹。"));
    result.root = FolderIdentity{static_cast<std::uint64_t>(rootInfo.st_dev), static_cast<std::uint64_t>(rootInfo.st_ino)};
    return rootDir;
}

// How far the enumeration has come, logged now and then.
struct ScanProgress {
    const QElapsedTimer &clock;
    std::int64_t entries = 0;
    qint64 lastLoggedMs = 0;

    void note(const FolderScanResult &result)
    {
        const qint64 now = clock.elapsed();
        if (entries == 1 || entries % 500 == 0 || now - lastLoggedMs >= 2000) {
            qCInfo(lcFolderScan).noquote()
                << QStringLiteral("[FolderPicker:Linux] 扫描中：entries=%1 files=%2 directories=%3 sizeBytes=%4 elapsedMs=%5")
                       .arg(entries)
                       .arg(result.files.size())
                       .arg(result.directories.size())
                       .arg(result.totalBytes)
                       .arg(now);
            lastLoggedMs = now;
        }
    }
};

// What one entry asks of the enumeration.
struct EntryStep {
    // A folder to enter next.
    std::optional<Level> child;
    // A folder that cannot be entered: the enumeration stops there.
    bool failed = false;
};

// The regular file `name` of the folder `parentFd`, added to `result` within `maxBytes`.
void addRegularFile(int parentFd, const char *name, const struct stat &info, const QString &relativePath,
                    std::int64_t maxBytes, FolderScanResult &result)
{
    const std::int64_t size = info.st_size;
    if (size < 0)
        throw unreadable(QStringLiteral("文件夹包含无法读取的项目。"));
    // Every member is read once the other device accepted: one this user cannot read
    // is refused now.
    if (::faccessat(parentFd, name, R_OK, 0) != 0)
        throw StablePlatformError(QStringLiteral("source_unreadable"), QStringLiteral("文件夹包含无法读取的文件。"))
            .naming(relativePath, QStringLiteral("unreadable"));
    if (size > maxBytes || maxBytes - size < result.totalBytes)
        throw StablePlatformError(QStringLiteral("file_too_large"), QStringLiteral("所选文件夹超过大小上限。"));
    result.totalBytes += size;
    result.files.append(FolderSourceFile{relativePath, size, modifiedMs(info), QStringLiteral("application/octet-stream")});
}

// One entry of `level` (neither "." nor ".."): a folder to enter, a regular file added to
// `result`; anything else is refused, naming the entry.
EntryStep scanEntry(const Level &level, const char *name, const QString &rootURL, std::int64_t maxBytes,
                    FolderScanResult &result, ScanProgress &progress)
{
    struct stat info {};
    const int parentFd = ::dirfd(level.dir.get());
    if (::fstatat(parentFd, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        throw PlatformSystemError::fromErrno(errno, rootURL);
    const std::optional<QString> decoded = decodeName(name);
    if (!decoded) {
        const QString shown = QString::fromUtf8(name); // invalid bytes shown as U+FFFD
        throw unreadable(QStringLiteral("文件夹包含无法读取的项目。"))
            .naming(level.prefix.isEmpty() ? shown : level.prefix + QLatin1Char('/') + shown, QStringLiteral("not_utf8"));
    }
    // Every member is later read by its full path: one the system cannot open by path
    // is refused here, not halfway through a transfer.
    const std::size_t pathBytes = level.pathBytes + 1 + std::strlen(name);
    if (pathBytes >= PATH_MAX)
        throw unreadable(QStringLiteral("文件夹中有路径超过系统长度上限。"));
    const QString relativePath = level.prefix.isEmpty() ? *decoded : level.prefix + QLatin1Char('/') + *decoded;
    NameRules::safeRelativePath(relativePath);

    if (S_ISLNK(info.st_mode))
        throw StablePlatformError(QStringLiteral("folder_contains_symlink"), QStringLiteral("文件夹包含不支持的符号链接。"));
    if (S_ISDIR(info.st_mode)) {
        result.directories.append(relativePath);
        progress.note(result);
        const int childFd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        DirPtr child(childFd >= 0 ? ::fdopendir(childFd) : nullptr);
        if (!child) {
            if (childFd >= 0)
                ::close(childFd);
            return EntryStep{std::nullopt, true};
        }
        return EntryStep{Level{std::move(child), relativePath, pathBytes}, false};
    }
    if (S_ISREG(info.st_mode)) {
        addRegularFile(parentFd, name, info, relativePath, maxBytes, result);
        progress.note(result);
        return {};
    }
    const QString kind = S_ISFIFO(info.st_mode)                           ? QStringLiteral("fifo")
                         : S_ISSOCK(info.st_mode)                         ? QStringLiteral("socket")
                         : S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode) ? QStringLiteral("device")
                                                                          : QStringLiteral("unknown_kind");
    throw unreadable(QStringLiteral("文件夹包含无法读取的项目。")).naming(relativePath, kind);
}

// Every entry below `rootDir`, depth first, into `result`.
void enumerate(DirPtr rootDir, std::size_t rootPathBytes, const QString &rootURL, std::int64_t maxBytes,
               const std::stop_token &stop, FolderScanResult &result, ScanProgress &progress)
{
    bool enumerationFailed = false;
    std::vector<Level> stack;
    stack.push_back(Level{std::move(rootDir), QString(), rootPathBytes});
    while (!stack.empty() && !enumerationFailed) {
        Level &level = stack.back();
        errno = 0;
        struct dirent *entry = ::readdir(level.dir.get());
        if (!entry) {
            if (errno != 0)
                enumerationFailed = true;
            stack.pop_back();
            continue;
        }
        const char *name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        if (stop.stop_requested())
            throw FolderScanCancelled(progress.entries);
        ++progress.entries;
        EntryStep step = scanEntry(level, name, rootURL, maxBytes, result, progress);
        // The enumeration stops at the first folder it cannot enter.
        if (step.failed)
            enumerationFailed = true;
        else if (step.child)
            stack.push_back(std::move(*step.child));
    }
    if (enumerationFailed)
        throw unreadable(QStringLiteral("文件夹内容读取不完整。"));
}

StablePlatformError unicodeTwins(const QString &named)
{
    return StablePlatformError::invalidInput(QStringLiteral("文件夹中有名称仅 Unicode 组合形式不同的项目。"))
        .naming(named, QStringLiteral("unicode_forms"));
}

// Two names that differ only in their Unicode form (a composed and a decomposed "é") are one
// name to the receiving side's folder rules: refused, naming the second. The directories are
// sorted already; the files are sorted here by the same keys.
void refuseUnicodeTwinsAndSortFiles(FolderScanResult &result)
{
    for (qsizetype i = 1; i < result.directories.size(); ++i) {
        if (result.directories.at(i - 1).normalized(QString::NormalizationForm_C)
            == result.directories.at(i).normalized(QString::NormalizationForm_C))
            throw unicodeTwins(result.directories.at(i));
    }
    // One composed scalar key per file, made once rather than at every comparison.
    std::vector<std::pair<QList<uint>, qsizetype>> keys;
    keys.reserve(static_cast<size_t>(result.files.size()));
    for (qsizetype i = 0; i < result.files.size(); ++i)
        keys.emplace_back(result.files[i].relativePath.normalized(QString::NormalizationForm_C).toUcs4(), i);
    std::sort(keys.begin(), keys.end(), [](const auto &a, const auto &b) {
        return std::lexicographical_compare(a.first.begin(), a.first.end(), b.first.begin(), b.first.end());
    });
    for (std::size_t i = 1; i < keys.size(); ++i) {
        if (keys[i - 1].first == keys[i].first)
            throw unicodeTwins(result.files[keys[i].second].relativePath);
    }
    // A file and a folder are twins in the same way (a composed "é" file beside a decomposed
    // "é" folder): the file is named.
    std::set<QList<uint>> folderKeys;
    for (const QString &directory : std::as_const(result.directories))
        folderKeys.insert(directory.normalized(QString::NormalizationForm_C).toUcs4());
    for (const auto &entry : keys) {
        if (folderKeys.count(entry.first) != 0)
            throw unicodeTwins(result.files[entry.second].relativePath);
    }
    QList<FolderSourceFile> sorted;
    sorted.reserve(result.files.size());
    for (const auto &entry : keys)
        sorted.append(std::move(result.files[entry.second]));
    result.files = std::move(sorted);
}

} // namespace

FolderScanResult FolderScan::scanFolder(const QString &rootURL, std::int64_t maxBytes, std::stop_token stop)
{
    QElapsedTimer clock;
    clock.start();
    qCInfo(lcFolderScan).noquote() << QStringLiteral("[FolderPicker:Linux] 开始枚举文件夹目录项");

    const QByteArray rootPath = QFile::encodeName(rootURL);
    FolderScanResult result;
    DirPtr rootDir = openRootFolder(rootPath, result);
    ScanProgress progress{clock};
    enumerate(std::move(rootDir), static_cast<std::size_t>(rootPath.size()), rootURL, maxBytes, stop, result, progress);
    if (stop.stop_requested())
        throw FolderScanCancelled(progress.entries);

    const qint64 sortStart = clock.elapsed();
    qCInfo(lcFolderScan).noquote()
        << QStringLiteral("[FolderPicker:Linux] 目录项枚举完成，开始排序：files=%1 directories=%2 sizeBytes=%3 elapsedMs=%4")
               .arg(result.files.size())
               .arg(result.directories.size())
               .arg(result.totalBytes)
               .arg(sortStart);
    sortByScalars(result.directories);
    refuseUnicodeTwinsAndSortFiles(result);
    const qint64 end = clock.elapsed();
    qCInfo(lcFolderScan).noquote()
        << QStringLiteral("[FolderPicker:Linux] 目录项排序完成：sortMs=%1 elapsedMs=%2").arg(end - sortStart).arg(end);
    return result;
}

ChannelMap FolderScan::fileMap(const FolderSourceFile &file)
{
    return ChannelMap{
        {QStringLiteral("relativePath"), file.relativePath},
        {QStringLiteral("sizeBytes"), static_cast<long long>(file.sizeBytes)},
        {QStringLiteral("modifiedUnixMs"), static_cast<long long>(file.modifiedUnixMs)},
        {QStringLiteral("mediaType"), file.mediaType},
    };
}

ChannelMap FolderScan::folderSourceResponse(const QString &displayName, const QString &token,
                                            const FolderScanResult &result)
{
    ChannelList directories;
    directories.reserve(result.directories.size());
    for (const QString &directory : result.directories)
        directories.append(directory);
    ChannelList files;
    files.reserve(result.files.size());
    for (const FolderSourceFile &file : result.files)
        files.append(fileMap(file));
    return ChannelMap{
        {QStringLiteral("displayName"), displayName},
        {QStringLiteral("sourceToken"), token},
        {QStringLiteral("sizeBytes"), static_cast<long long>(result.totalBytes)},
        {QStringLiteral("directories"), std::move(directories)},
        {QStringLiteral("files"), std::move(files)},
    };
}

} // namespace wendro::host
