#pragma once

// The sources the application or the engine may read, each behind its token: picked files and
// folders, temporary archives in the cache folder, sources restored for a resumed transfer and
// the self-test fixtures' files. A folder source also knows the relative paths of its regular
// files and holds its open folder, through which every member is opened.
#include "channel/channel_value.h"
#include "host/platform/file_remover.h"
#include "host/platform/folder_members.h"
#include "host/platform/platform_token.h"
#include "host/platform/scoped_url_handle.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <sys/stat.h>

namespace wendro::host {

class SourceHandles {
public:
    // Temporary sources must lie strictly inside `cacheFolder`; tokens come from `random`,
    // which must outlive this object.
    SourceHandles(QString cacheFolder, const PlatformToken::RandomSource &random);

    // Registers a single file under `token`.
    void add(const QString &token, ScopedURLHandlePtr handle);
    // Registers a folder under `token` with the relative paths of its regular files. Without
    // `members` the folder is opened, and its identity taken, at the first open of a member.
    void addFolder(const QString &token, ScopedURLHandlePtr handle, QSet<QString> files,
                   std::shared_ptr<FolderMembers> members = nullptr);
    // The handle behind `token`; none for an unknown token.
    ScopedURLHandlePtr find(const QString &token) const;
    bool contains(const QString &token) const { return _handles.count(token) > 0; }
    bool isFolder(const QString &token) const { return _folderFiles.count(token) > 0; }
    // Every handle whose path is `url` stops being kept for a resume.
    void stopRetainingForResume(const QString &url);
    // Removes the temporary files the sources own, off the calling thread; it outlives every
    // handle that names it.
    FileRemover &remover() { return *_remover; }
    const std::shared_ptr<FileRemover> &sharedRemover() const { return _remover; }

    QStringList tokens() const;
    std::size_t size() const { return _handles.size(); }
    bool isEmpty() const { return _handles.empty(); }
    std::size_t folderCount() const { return _folderFiles.size(); }

    // --- operations (each returns its map or throws StablePlatformError) ------------------
    channel::ChannelMap open(const channel::ChannelMap &arguments);
    // open for the files `relativePaths` of the folder source `token`, in their order,
    // stopping after the first failure: `files`, one answer map each as open answers it, a
    // checked file's with its device, inode, sizeBytes, modifiedNanoseconds and
    // changedNanoseconds as fstat saw them.
    channel::ChannelMap openFolderFiles(const channel::ChannelMap &arguments);
    // Answers at once; an owned temporary file is removed on the remover's worker afterwards
    // (remover().afterQueued() is finished once it is gone).
    channel::ChannelMap release(const QString &token);
    channel::ChannelMap registerTemporary(const channel::ChannelMap &arguments);

private:
    // open of one item; a checked folder file's fstat goes to `checked` when given. With
    // `folderChecked` the folder's path was checked for an earlier item of the same call; the
    // folder a checked file was found in goes to `checkedFolder` when given.
    channel::ChannelMap openItem(const QString &token, const std::optional<QString> &relativePath,
                                 struct stat *checked, bool folderChecked = false,
                                 FolderIdentity *checkedFolder = nullptr);

    QString _cacheFolder;
    const PlatformToken::RandomSource &_random;
    std::shared_ptr<FileRemover> _remover = std::make_shared<FileRemover>();
    std::map<QString, ScopedURLHandlePtr> _handles;
    // Source token of a folder source to the relative paths of its regular files.
    std::map<QString, QSet<QString>> _folderFiles;
    // Source token of a folder source to its open folder, made when the folder was scanned (or
    // at the first open of a source registered without a scan).
    std::map<QString, std::shared_ptr<FolderMembers>> _folderMembers;
};

} // namespace wendro::host
