#pragma once

// Lists a folder that is to become a folder source: every directory and regular file below it
// with paths relative to the folder, sizes and modification times, under a limit on the total
// size. Symbolic links and every other kind of item are refused. Works on its own state only,
// so it runs on any thread.
#include "channel/channel_value.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <exception>
#include <stop_token>

namespace wendro::host {

struct FolderSourceFile {
    QString relativePath;
    std::int64_t sizeBytes = 0;
    std::int64_t modifiedUnixMs = 0;
    QString mediaType;

    bool operator==(const FolderSourceFile &) const = default;
};

// Which folder a scan listed: the device and inode of the folder its path led to. Every later
// open of the folder's members checks that its path still leads to this folder.
struct FolderIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    bool operator==(const FolderIdentity &) const = default;
};

struct FolderScanResult {
    QStringList directories;
    QList<FolderSourceFile> files;
    std::int64_t totalBytes = 0;
    FolderIdentity root;
};

// Thrown by a scan whose stop was requested; it carries how far the scan had come.
class FolderScanCancelled : public std::exception {
public:
    explicit FolderScanCancelled(std::int64_t entries) : entries(entries) {}
    const char *what() const noexcept override { return "folder scan cancelled"; }
    std::int64_t entries;
};

struct FolderScan {
    // Throws StablePlatformError (folder_unreadable, folder_contains_symlink, file_too_large,
    // invalid_input) or PlatformSystemError when an item's properties cannot be read, and
    // FolderScanCancelled at the next entry (or before sorting) once stop is requested.
    static FolderScanResult scanFolder(const QString &rootURL, std::int64_t maxBytes, std::stop_token stop = {});

    // displayName, sourceToken, sizeBytes, directories, files (relativePath, sizeBytes,
    // modifiedUnixMs, mediaType), in the result's order.
    static channel::ChannelMap folderSourceResponse(const QString &displayName, const QString &token,
                                                    const FolderScanResult &result);
    // One file's map, as folderSourceResponse writes it.
    static channel::ChannelMap fileMap(const FolderSourceFile &file);

    // Orders texts by Unicode scalar values of their NFC forms: no locale, no case folding.
    static bool scalarLess(const QString &left, const QString &right);
    static void sortByScalars(QStringList &texts);
};

} // namespace wendro::host
