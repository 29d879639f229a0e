#include "identity.h"

#include "engines.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <memory>

namespace wend {

std::string toHex(const std::uint8_t *data, std::size_t size)
{
    static const char *digits = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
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
    if (RAND_bytes(out.data(), static_cast<int>(size)) != 1)
        throw std::runtime_error("the system's random source failed");
    return out;
}

std::string deviceIdOf(const Bytes &publicKey)
{
    const Bytes digest = sha256(publicKey);
    return toHex(digest.data(), digest.size());
}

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
    return deviceIdOf(publicKey) == deviceId;
}

bool verifyEd25519(const Bytes &publicKey, const Bytes &message, const Bytes &signature)
{
    if (publicKey.size() != 32 || signature.size() != 64)
        return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()), &EVP_PKEY_free);
    if (!key)
        return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

} // namespace wend
