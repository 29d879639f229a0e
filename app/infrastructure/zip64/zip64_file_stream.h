#pragma once

#include "zip64_store_writer.h"

#include "contained_open/contained_open.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

struct stat;

namespace wendro::lan_share {

// What fstat tells of one file: which file it is, and the stamps that change with its content.
struct Zip64FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t sizeBytes = 0;
    std::int64_t modifiedNanoseconds = 0;
    std::int64_t changedNanoseconds = 0;

    static Zip64FileStamp of(const struct stat &info);
    bool isSameFile(const Zip64FileStamp &other) const { return device == other.device && inode == other.inode; }
    bool operator==(const Zip64FileStamp &) const = default;
};

// A file whose size, modification time or change time moved while it was read, or since the
// stamp it was expected to keep.
class Zip64FileModifiedException : public core::AppError {
public:
    explicit Zip64FileModifiedException(const QString &path);
};

// The regular files below one folder, each opened through the folder's descriptor by a walk that
// follows no symbolic link, neither on the way nor at its end, and never leaves the folder.
class Zip64FolderFiles {
public:
    // Opens the folder; its own path may lead to it through a link, as when it was picked.
    // Throws std::system_error.
    explicit Zip64FolderFiles(QString folderPath);
    Zip64FolderFiles(const Zip64FolderFiles &) = delete;
    Zip64FolderFiles &operator=(const Zip64FolderFiles &) = delete;

    const QString &folderPath() const { return _folderPath; }
    // Whether the folder opened is the one of that device and inode.
    bool isFolder(std::uint64_t device, std::uint64_t inode) const { return _device == device && _inode == inode; }

    // A descriptor open for reading, which the caller closes. A link anywhere on the way, a way
    // out of the folder or an item that is not a regular file is the platform error
    // "file_access_lost" "文件夹中的文件类型已发生变化。"; any other failure (the item is gone)
    // a std::system_error.
    int openRegularFile(const QString &relativePath) const;

private:
    QString _folderPath;
    contained::Descriptor _fd;
    std::uint64_t _device = 0;
    std::uint64_t _inode = 0;
};

// Streams one file from its start to its end in chunks of the caller's buffer, which one build
// reuses for every file. The file is closed by cancel() or destruction. Blocking; used on a
// worker thread.
class Zip64FileChunkStream : public Zip64ChunkStream {
public:
    static constexpr qsizetype kChunkSize = 1 << 20;

    // `buffer` must stay alive and untouched while the stream is used; its size is the chunk
    // size. Opens `path`, following links; throws std::system_error when it cannot.
    Zip64FileChunkStream(const QString &path, QByteArray &buffer);
    // Takes over `fd`, a descriptor open for reading of the file at `path`.
    Zip64FileChunkStream(int fd, QString path, QByteArray &buffer);
    ~Zip64FileChunkStream() override;
    Zip64FileChunkStream(const Zip64FileChunkStream &) = delete;
    Zip64FileChunkStream &operator=(const Zip64FileChunkStream &) = delete;

    // The open file's stamp now; throws std::system_error.
    Zip64FileStamp stamp() const;
    // At its end the stream compares the open file's stamp with `expected` and throws
    // Zip64FileModifiedException when the size, modification or change time differ.
    void expectUnchanged(const Zip64FileStamp &expected) { _expected = expected; }

    bool next(QByteArrayView &chunk) override;
    void cancel() override;

private:
    QString _path;
    int _fd = -1;
    QByteArray *_buffer;
    std::optional<Zip64FileStamp> _expected;
};

} // namespace wendro::lan_share
