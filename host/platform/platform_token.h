#pragma once

// Tokens the host hands out for sources, destinations, commits and fixtures: 24 bytes from the
// system's secure random source as unpadded URL-safe base64, 32 characters over A-Z a-z 0-9 - _.
#include <QString>

#include <functional>

namespace wendro::host {

struct PlatformToken {
    // Fills the buffer with secure random bytes; false when the source failed.
    using RandomSource = std::function<bool(unsigned char *buffer, int length)>;

    static constexpr int kRandomBytes = 24;
    static constexpr int kLength = 32;

    // The OpenSSL generator.
    static bool systemRandom(unsigned char *buffer, int length);

    // A new token; the host error "internal", "A secure platform token could not be
    // generated." when the random source fails. The random bytes are wiped afterwards.
    static QString newToken(const RandomSource &random = systemRandom);
};

} // namespace wendro::host
