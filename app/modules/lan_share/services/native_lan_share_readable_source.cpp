#include "modules/lan_share/services/native_lan_share_readable_source.h"

#include "core/errors.h"

#include <algorithm>

// Each read is started in a statement of its own and awaited after: g++ 12 destroys by-value
// arguments twice when the call sits inside a co_await expression.

namespace wendro::lan_share {

NativeLanShareReadableSource::NativeLanShareReadableSource(std::shared_ptr<LanShareNativeSourceReader> reader,
                                                           QString token, std::int64_t expectedSize)
    : _reader(std::move(reader)), _token(std::move(token)), _expectedSize(expectedSize)
{
}

QCoro::Task<std::int64_t> NativeLanShareReadableSource::length()
{
    const std::int64_t n = _expectedSize;
    if (n <= 0) {
        QCoro::Task<QByteArray> probing = _reader->read(_token, std::nullopt, 0, 1);
        const QByteArray first = co_await std::move(probing);
        co_return first.isEmpty() ? 0 : 1;
    }
    QCoro::Task<QByteArray> probingLast = _reader->read(_token, std::nullopt, n - 1, 1);
    const QByteArray last = co_await std::move(probingLast);
    if (last.isEmpty())
        co_return n - 1;
    QCoro::Task<QByteArray> probingBeyond = _reader->read(_token, std::nullopt, n, 1);
    const QByteArray beyond = co_await std::move(probingBeyond);
    co_return beyond.isEmpty() ? n : n + 1;
}

QCoro::AsyncGenerator<QByteArray> NativeLanShareReadableSource::openRead(std::int64_t start, std::optional<std::int64_t> end)
{
    const std::int64_t stop = end.value_or(_expectedSize + 1);
    if (start < 0 || stop < start)
        throw core::RangeError(QStringLiteral("Invalid value: start %1 outside 0..%2").arg(start).arg(stop));
    std::int64_t position = start;
    while (position < stop) {
        const std::int64_t wanted =
            std::min<std::int64_t>(std::max<std::int64_t>(stop - position, 1), LanShareNativeSourceReader::kMaxChunkBytes);
        QCoro::Task<QByteArray> reading = _reader->read(_token, std::nullopt, position, wanted);
        QByteArray chunk = co_await std::move(reading);
        if (chunk.isEmpty())
            co_return;
        if (chunk.size() > wanted)
            throw core::FormatException(QStringLiteral("invalid native source chunk length"));
        position += chunk.size();
        co_yield chunk;
    }
}

} // namespace wendro::lan_share
