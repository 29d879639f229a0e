#pragma once

#include "zip64_store_writer.h"

#include <QByteArray>
#include <QString>

namespace wendro::lan_share {

// Streams one file from its start to its end in chunks of the caller's buffer, which one build
// reuses for every file. The file is opened on construction and closed by cancel() or
// destruction. Blocking; used on a worker thread.
class Zip64FileChunkStream : public Zip64ChunkStream {
public:
    static constexpr qsizetype kChunkSize = 1 << 20;

    // `buffer` must stay alive and untouched while the stream is used; its size is the chunk
    // size. Throws std::system_error when the file cannot be opened.
    Zip64FileChunkStream(const QString &path, QByteArray &buffer);
    ~Zip64FileChunkStream() override;
    Zip64FileChunkStream(const Zip64FileChunkStream &) = delete;
    Zip64FileChunkStream &operator=(const Zip64FileChunkStream &) = delete;

    bool next(QByteArrayView &chunk) override;
    void cancel() override;

private:
    QString _path;
    int _fd = -1;
    QByteArray *_buffer;
};

} // namespace wendro::lan_share
