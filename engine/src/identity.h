#pragma once

// Device identities: Ed25519 public keys and the device ids derived from them.
#include "wire.h"

#include <string>

namespace wend {

// The lower-case hexadecimal SHA-256 of the key.
std::string deviceIdOf(const Bytes &publicKey);
// True exactly when the 32-byte key's device id is `deviceId` (lower-case hex). A key of another
// length or a device id that is not 64 hexadecimal digits is invalid input (ApiFailure).
bool verifyDeviceIdentity(const Bytes &publicKey, const std::string &deviceId);
// Checks an Ed25519 signature of `message` by the 32-byte key.
bool verifyEd25519(const Bytes &publicKey, const Bytes &message, const Bytes &signature);

std::string toHex(const std::uint8_t *data, std::size_t size);
Bytes sha256(const Bytes &data);
Bytes randomBytes(std::size_t size);

} // namespace wend
