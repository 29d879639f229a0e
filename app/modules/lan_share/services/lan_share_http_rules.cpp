/*
 * Checks and takes apart what a client sent (a Range value, a request target, a user agent) and
 * builds the texts that go back or into a link. The functions share no state and need no order of
 * calls. Unusable input comes back as nullopt or an empty list, so that the caller picks the HTTP
 * answer; a failing random source throws instead.
 */
#include "modules/lan_share/services/lan_share_http_rules.h"

#include "core/errors.h"

#include <QUrl>

#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include <charconv>

namespace wendro::lan_share {

namespace {

// A decimal integer with an optional sign, as the whole text; none on overflow.
std::optional<std::int64_t> parseInteger(QByteArrayView text)
{
    // from_chars reads a minus but no plus, so one plus is dropped here; a second one is refused
    // below.
    if (text.startsWith('+'))
        text = text.sliced(1);
    if (text.isEmpty() || text.startsWith('+'))
        return std::nullopt;
    std::int64_t value = 0;
    const char *first = text.data();
    const char *last = first + text.size();
    const auto result = std::from_chars(first, last, value);
    // A ptr short of last means trailing text, as in "12x"; a number too large for 64 bits arrives
    // as an error in ec.
    if (result.ec != std::errc() || result.ptr != last)
        return std::nullopt;
    return value;
}

} // namespace

std::optional<ByteRange> parseRange(QByteArrayView header, std::int64_t length)
{
    if (length <= 0)
        return std::nullopt;
    if (!header.startsWith("bytes=") || header.contains(','))
        return std::nullopt;
    const QByteArrayView spec = header.sliced(6).trimmed();
    // The first dash splits: "100-199" has both texts, "100-" an empty end, and "-500" an empty
    // start, which asks for the last 500 bytes.
    const qsizetype dash = spec.indexOf('-');
    if (dash < 0)
        return std::nullopt;
    const QByteArrayView startText = spec.first(dash).trimmed();
    const QByteArrayView endText = spec.sliced(dash + 1).trimmed();
    if (!startText.isEmpty()) {
        const auto start = parseInteger(startText);
        if (!start || *start < 0 || *start >= length)
            return std::nullopt;
        std::int64_t end = length - 1;
        if (!endText.isEmpty()) {
            const auto parsed = parseInteger(endText);
            if (!parsed || *parsed < *start)
                return std::nullopt;
            // An end past the source is clamped: of 1000 bytes, "900-5000" gives 900 to 999, just
            // as "900-" does.
            end = std::min(*parsed, length - 1);
        }
        return ByteRange{*start, end};
    }
    const auto suffix = parseInteger(endText);
    if (!suffix || *suffix <= 0)
        return std::nullopt;
    // Of 1000 bytes, "-200" gives 800 to 999, and "-5000" the whole 0 to 999 because the start
    // stops at 0.
    return ByteRange{std::max<std::int64_t>(length - *suffix, 0), length - 1};
}

QString asciiFileName(const QString &name)
{
    QString out;
    // Walking code points turns a surrogate pair into one underscore, not two. Quote (0x22) and
    // backslash (0x5C) go as well, since they would end or escape the quoted filename.
    for (const char32_t codePoint : name.toUcs4()) {
        const bool keep = codePoint >= 0x20 && codePoint <= 0x7E && codePoint != 0x22 && codePoint != 0x5C;
        out.append(keep ? QChar(static_cast<char16_t>(codePoint)) : QChar(u'_'));
    }
    out = out.trimmed();
    return out.isEmpty() ? QStringLiteral("download.bin") : out;
}

QByteArray rfc5987Encode(const QString &name)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    const QByteArray utf8 = name.toUtf8();
    QByteArray out;
    out.reserve(utf8.size() * 3);
    for (const char c : utf8) {
        // Where char is signed, a byte of 0x80 or more would otherwise be negative and index
        // outside kHex.
        const auto byte = static_cast<unsigned char>(c);
        const bool attrChar = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9')
                              || QByteArrayView("!#$&+-.^_|~`").contains(c);
        if (attrChar) {
            out.append(c);
        } else {
            out.append('%');
            out.append(kHex[byte >> 4]);
            out.append(kHex[byte & 0x0F]);
        }
    }
    return out;
}

QByteArray contentDisposition(const QString &name)
{
    return QByteArrayLiteral("attachment; filename=\"") + asciiFileName(name).toLatin1() + QByteArrayLiteral("\"; filename*=UTF-8''")
           + rfc5987Encode(name);
}

std::optional<QString> limitedUserAgent(std::optional<QByteArrayView> header)
{
    if (!header)
        return std::nullopt;
    QString text = QString::fromUtf8(*header).trimmed();
    if (text.isEmpty())
        return std::nullopt;
    if (text.size() > 300) {
        // Cut by characters, keeping a surrogate pair whole.
        qsizetype cut = 300;
        if (text.at(cut - 1).isHighSurrogate())
            --cut;
        text.truncate(cut);
    }
    return text;
}

QByteArray problemBody(int status, const QString &message)
{
    nlohmann::ordered_json body;
    body["status"] = status;
    body["message"] = message.toStdString();
    const std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

QStringList requestPathSegments(QByteArrayView target)
{
    QByteArray path;
    if (target.startsWith('/')) {
        qsizetype cut = target.size();
        // The earlier of the two marks wins: "/a#b?c" is cut at the '#'.
        for (const char stop : {'?', '#'}) {
            const qsizetype at = target.indexOf(stop);
            if (at >= 0 && at < cut)
                cut = at;
        }
        path = target.first(cut).toByteArray();
    } else {
        const QUrl url = QUrl::fromEncoded(target.toByteArray(), QUrl::StrictMode);
        if (!url.isValid() || url.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) != 0)
            return {};
        path = url.path(QUrl::FullyEncoded).toLatin1();
        if (!path.startsWith('/'))
            path.prepend('/');
    }
    if (path == "/")
        return {};
    QStringList segments;
    // Splitting comes before decoding, so an escaped slash stays inside its segment: "/a%2Fb"
    // yields the one segment "a/b".
    const QList<QByteArray> parts = path.sliced(1).split('/');
    for (const QByteArray &part : parts)
        segments.append(QString::fromUtf8(QByteArray::fromPercentEncoding(part)));
    return segments;
}

QString randomUrlSafeText(int bytes)
{
    QByteArray raw(bytes, Qt::Uninitialized);
    // The buffer starts uninitialized, so a failed fill must throw rather than let its contents
    // pass as random text. 32 bytes give 43 characters, 16 give 22.
    if (RAND_bytes(reinterpret_cast<unsigned char *>(raw.data()), bytes) != 1)
        throw core::StateError(QStringLiteral("secure random source unavailable"));
    return QString::fromLatin1(raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

} // namespace wendro::lan_share
