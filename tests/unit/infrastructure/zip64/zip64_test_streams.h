#pragma once

// Chunk streams that feed the ZIP64 writer in its tests.
#include "infrastructure/zip64/zip64_store_writer.h"

#include <algorithm>
#include <vector>

namespace wendro::lan_share::test {

// Yields the given chunks in order and remembers whether it was cancelled.
class ListStream : public Zip64ChunkStream {
public:
    explicit ListStream(std::vector<QByteArray> chunks) : _chunks(std::move(chunks)) {}
    bool next(QByteArrayView &chunk) override
    {
        if (_next >= _chunks.size())
            return false;
        chunk = _chunks[_next++];
        return true;
    }
    void cancel() override { ++cancelled; }
    int cancelled = 0;

private:
    std::vector<QByteArray> _chunks;
    size_t _next = 0;
};

// `count` bytes of a repeating pattern, in chunks of at most `chunkSize`, all from one buffer.
class PatternStream : public Zip64ChunkStream {
public:
    PatternStream(quint64 count, qsizetype chunkSize) : _left(count), _buffer(chunkSize, Qt::Uninitialized)
    {
        for (qsizetype i = 0; i < chunkSize; ++i)
            _buffer[i] = char(i * 7 + 3);
    }
    bool next(QByteArrayView &chunk) override
    {
        if (_left == 0)
            return false;
        const qsizetype n = qsizetype(std::min<quint64>(_left, quint64(_buffer.size())));
        _left -= quint64(n);
        chunk = QByteArrayView(_buffer.constData(), n);
        return true;
    }

private:
    quint64 _left;
    QByteArray _buffer;
};

} // namespace wendro::lan_share::test
