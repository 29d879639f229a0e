/*
 * Derives device ids from Ed25519 public keys and checks keys, ids and signatures. The checks
 * build on each other: a byte-wise comparison of 256-bit numbers supports the test for acceptable
 * points, which decides what counts as a device key, and both the identity check and the signature
 * check start from that. OpenSSL does the hashing, the random bytes and the signature equation,
 * while the stricter rules on encodings are applied here beforehand. Nothing is shared between
 * calls except constants.
 */
#include "identity.h"

#include "engines.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <memory>

namespace wend {

namespace {

using Encoding = std::array<std::uint8_t, 32>;

// Little-endian 256-bit numbers.
bool below(const std::uint8_t *a, const Encoding &b)
{
    // Index 31 holds the most significant byte, so the first difference from the top decides.
    // Equal numbers give false, which makes the bounds p and L themselves out of range.
    for (int i = 31; i >= 0; --i) {
        if (a[i] != b[static_cast<std::size_t>(i)])
            return a[i] < b[static_cast<std::size_t>(i)];
    }
    return false;
}

// p = 2^255 - 19
constexpr Encoding kFieldPrime = {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                  0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                  0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
// L = 2^252 + 27742317777372353535851937790883648493
constexpr Encoding kGroupOrder = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                  0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
// The y coordinates of the eight points of small order (the sign bit tells the two points of one
// y apart): 0 (order 4, two points), 1 (the neutral point), p - 1 (order 2) and the two y of the
// four points of order 8.
constexpr std::array<Encoding, 5> kSmallOrderY = {{
    {0x00},
    {0x01},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
}};

} // namespace

// Reads exactly 32 bytes without a length, so callers check the size first.
bool isStrongEd25519Point(const std::uint8_t *encoding)
{
    Encoding y;
    std::copy(encoding, encoding + 32, y.begin());
    // Without this, a point with its sign bit set would look like a y above p and be refused. With
    // it, both signs of a small-order y match the same table entry.
    y[31] &= 0x7f; // the sign of x
    // Refuses second spellings of a point: the bytes of p itself, for example, would stand for y =
    // 0 again.
    if (!below(y.data(), kFieldPrime))
        return false;
    // x = 0 holds only for y = 1 and y = p - 1, both of small order: with them goes the one other
    // way to write a point twice (x = 0 with its sign bit set).
    return std::none_of(kSmallOrderY.begin(), kSmallOrderY.end(), [&](const Encoding &small) { return small == y; });
}

bool isDeviceKey(const Bytes &publicKey)
{
    return publicKey.size() == 32 && isStrongEd25519Point(publicKey.data());
}

std::string toHex(const std::uint8_t *data, std::size_t size)
{
    static const char *digits = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        // High half first, so the byte 0x3f becomes "3f".
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0x0F]);
    }
    return out;
}

Bytes sha256(const Bytes &data)
{
    Bytes digest(SHA256_DIGEST_LENGTH);
    SHA256(data.data(), data.size(), digest.data());
    return digest;
}

Bytes randomBytes(std::size_t size)
{
    Bytes out(size);
    // Fails with an exception rather than returning predictable bytes. The size is narrowed to
    // int, so it has to fit one.
    if (RAND_bytes(out.data(), static_cast<int>(size)) != 1)
        throw std::runtime_error("the system's random source failed");
    return out;
}

std::string deviceIdOf(const Bytes &publicKey)
{
    const Bytes digest = sha256(publicKey);
    return toHex(digest.data(), digest.size());
}

// Malformed input throws, while a well-formed pair that does not belong together returns false.
bool verifyDeviceIdentity(const Bytes &publicKey, const std::string &deviceId)
{
    if (publicKey.size() != 32)
        throw ApiFailure(apiError(StableErrorCode::invalidInput,
                                  "a device public key has 32 bytes, not " + std::to_string(publicKey.size())));
    bool hex = deviceId.size() == 64;
    for (char c : deviceId)
        hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
    if (!hex)
        throw ApiFailure(apiError(StableErrorCode::invalidInput, "a device id has 64 hexadecimal digits"));
    // Upper-case digits pass the format check but never match if the id contains a letter, since
    // deviceIdOf writes lower case.
    return isDeviceKey(publicKey) && deviceIdOf(publicKey) == deviceId;
}

// Unlike verifyDeviceIdentity, wrong lengths give false here and not an exception.
bool verifyEd25519(const Bytes &publicKey, const Bytes &message, const Bytes &signature)
{
    // The order matters: the size is known to be 64 before R, the first half, and S, the second,
    // are read. Without the bound on S, adding L to it would give a second signature that
    // satisfies the same equation.
    if (!isDeviceKey(publicKey) || signature.size() != 64 || !isStrongEd25519Point(signature.data())
        || !below(signature.data() + 32, kGroupOrder))
        return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()), &EVP_PKEY_free);
    if (!key)
        return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // No digest is named because Ed25519 does its own hashing; the message is then passed whole in
    // a single call.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    // Only 1 means a match; OpenSSL can also return negative values for errors, which a plain
    // truth test would accept.
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

} // namespace wend
