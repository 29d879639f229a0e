#pragma once

// The byte-level rules of the link-sharing protocol: ranges, download names, problem bodies,
// request paths and the random texts of a link.
#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace wendro::lan_share {

// An inclusive byte range; end < start is an empty range.
struct ByteRange {
    std::int64_t start = 0;
    std::int64_t end = -1;

    std::int64_t size() const { return end < start ? 0 : end - start + 1; }
    bool operator==(const ByteRange &) const = default;
};

// One "bytes=" range of the Range header against a source of `length` bytes; none when the
// range cannot be satisfied (every range of an empty source, several ranges, anything malformed).
std::optional<ByteRange> parseRange(QByteArrayView header, std::int64_t length);

// The download name as printable ASCII for the plain filename parameter.
QString asciiFileName(const QString &name);
// The download name as UTF-8 bytes with everything but the attribute characters percent-encoded.
QByteArray rfc5987Encode(const QString &name);
// attachment; filename="<ascii>"; filename*=UTF-8''<encoded>
QByteArray contentDisposition(const QString &name);

// The user agent trimmed and cut to its first 300 characters; none when missing or empty.
std::optional<QString> limitedUserAgent(std::optional<QByteArrayView> header);

// {"status":<status>,"message":"<message>"} without white space, non-ASCII kept, as UTF-8.
QByteArray problemBody(int status, const QString &message);

// The decoded segments of the path of a request target (origin or absolute form); the query
// and fragment do not count. "/" gives none, "/a/" gives "a" and an empty segment.
QStringList requestPathSegments(QByteArrayView target);

// `bytes` cryptographically secure random bytes as URL-safe base64 without "=".
QString randomUrlSafeText(int bytes);

} // namespace wendro::lan_share
