/*
 * Draws random bytes into a stack buffer and encodes them as text, wiping the buffer on both the
 * failure and success paths.
 */
#include "host/platform/platform_token.h"

#include "host/platform/stable_platform_error.h"

#include <QByteArray>

#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace wendro::host {

bool PlatformToken::systemRandom(unsigned char *buffer, int length)
{
    return RAND_bytes(buffer, length) == 1;
}

QString PlatformToken::newToken(const RandomSource &random)
{
    unsigned char bytes[kRandomBytes] = {};
    // An empty std::function counts as a failed source, because calling it would throw
    // std::bad_function_call before the wipe.
    if (!random || !random(bytes, kRandomBytes)) {
        OPENSSL_cleanse(bytes, sizeof bytes);
        throw StablePlatformError::internal(QStringLiteral("A secure platform token could not be generated."));
    }
    // Wraps the stack buffer without copying, so the bytes must stay intact until toBase64 has
    // built its own array; 24 bytes give 24 / 3 * 4 = 32 characters.
    QByteArray raw = QByteArray::fromRawData(reinterpret_cast<const char *>(bytes), kRandomBytes);
    const QString token = QString::fromLatin1(
        raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    OPENSSL_cleanse(bytes, sizeof bytes);
    return token;
}

} // namespace wendro::host
