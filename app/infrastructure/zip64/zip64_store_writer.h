#pragma once

// Writes one stored (uncompressed) ZIP archive with ZIP64 fields straight into a file, entry
// after entry. Each entry's CRC-32 and sizes follow its data in a data descriptor; the archive
// ends with the ZIP64 end record, its locator and a classic end record whose counts all carry
// the ZIP64 markers. No entry is ever held in memory beyond the chunk being written.
//
// Headers, descriptors and small chunks are gathered and written a megabyte at a time, so that a
// folder of tiny files does not cost several writes per file.
//
// The writer is blocking and not thread-safe: one caller drives it at a time, from any one
// thread (the folder builder hands file copies to a worker).

#include "core/errors.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstdint>
#include <functional>
#include <vector>

namespace wendro::lan_share {

// A stream yielded a different number of bytes than the entry announced.
class Zip64SourceChangedException : public core::AppError {
public:
    Zip64SourceChangedException(QString name, quint64 expectedSize, quint64 actualSize);
    const QString &entryName() const { return _name; }
    quint64 expectedSize() const { return _expected; }
    // For a stream that yielded too much: the total including the refused chunk.
    quint64 actualSize() const { return _actual; }

private:
    QString _name;
    quint64 _expected;
    quint64 _actual;
};

// A source of byte chunks for one entry.
class Zip64ChunkStream {
public:
    virtual ~Zip64ChunkStream() = default;
    // Fills `chunk` with the next chunk and answers true, or answers false at the end. The
    // chunk stays valid until the next call. May throw.
    virtual bool next(QByteArrayView &chunk) = 0;
    // Stops the stream early and frees what it holds; called at most once, also after the end.
    virtual void cancel() {}
};

namespace zip64_detail {

// The 16-bit DOS time and date of an entry.
struct DosTimestamp {
    quint16 time = 0;
    quint16 date = 0;

    // Local time of `unixMs`; the year is clamped to 1980..2107, the seconds halved.
    static DosTimestamp fromUnixMs(qint64 unixMs);
};

// One central directory row.
struct Zip64Entry {
    QByteArray nameBytes;
    quint64 size = 0;
    quint32 crc32 = 0;
    quint64 localHeaderOffset = 0;
    DosTimestamp timestamp;
    bool isDirectory = false;
};

// Append-only little-endian record builder.
class LittleEndianBytes {
public:
    LittleEndianBytes &uint16(quint16 v);
    LittleEndianBytes &uint32(quint32 v);
    LittleEndianBytes &uint64(quint64 v);
    LittleEndianBytes &bytes(QByteArrayView v);
    const QByteArray &data() const { return _data; }

private:
    QByteArray _data;
};

quint32 crc32Update(quint32 crc, QByteArrayView bytes);

} // namespace zip64_detail

class Zip64StoreWriter {
public:
    using BeforeChunk = std::function<void()>;
    using OnBytes = std::function<void(quint64 writtenSoFar)>;

    // Nothing is opened yet.
    explicit Zip64StoreWriter(QString outputPath);
    ~Zip64StoreWriter();
    Zip64StoreWriter(const Zip64StoreWriter &) = delete;
    Zip64StoreWriter &operator=(const Zip64StoreWriter &) = delete;

    const QString &outputPath() const { return _path; }
    quint64 offset() const { return _offset; }
    bool isOpen() const { return _fd >= 0; }
    bool isFinished() const { return _finished; }

    // Creates the file (mode 0600 when new) or cuts it to zero length.
    void open();

    // "/" is appended when missing; the entry is stamped with the current local time.
    void addDirectory(const QString &name);

    // One stored file entry from `stream`, which must yield exactly `expectedSize` bytes.
    // `beforeChunk` runs before each chunk and may throw to stop the entry; `onBytes` gets the
    // running total after each written chunk.
    void addFile(const QString &name, Zip64ChunkStream &stream, const BeforeChunk &beforeChunk,
                 quint64 expectedSize, qint64 modifiedUnixMs, const OnBytes &onBytes);

    // The same entry written piece by piece, for sources whose chunks arrive asynchronously:
    // beginFile, any number of writeFileChunk, endFile. The size checks are those of addFile.
    void beginFile(const QString &name, quint64 expectedSize, qint64 modifiedUnixMs);
    // Answers the running total.
    quint64 writeFileChunk(QByteArrayView chunk);
    void endFile();

    // Central directory and end records, then flush and close. A second call does nothing.
    void finish();

    // Writes out what was gathered and closes without finishing; the file stays on disk for the
    // caller to delete.
    void abort();

private:
    struct PendingFile {
        zip64_detail::Zip64Entry entry;
        quint64 total = 0;
        bool active = false;
    };

    zip64_detail::Zip64Entry writeLocalHeader(const QString &name, bool isDirectory, quint64 size,
                                              zip64_detail::DosTimestamp timestamp);
    void writeDataDescriptor(quint32 crc, quint64 size);
    // Records and small chunks gather in `_pending` bytes and reach the file in large writes.
    void writeRecord(QByteArrayView bytes);
    void writeOut(const char *data, qsizetype size);
    void flush();

    QString _path;
    int _fd = -1;
    // Counts the bytes gathered but not yet written too.
    quint64 _offset = 0;
    QByteArray _gathered;
    std::vector<zip64_detail::Zip64Entry> _entries;
    PendingFile _pending;
    bool _finished = false;
};

} // namespace wendro::lan_share
