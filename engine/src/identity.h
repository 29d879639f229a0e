#pragma once

// Device identities: Ed25519 public keys and the device ids derived from them.
#include "wire.h"

#include <string>

namespace wend {

// The lower-case hexadecimal SHA-256 of the key.
std::string deviceIdOf(const Bytes &publicKey);
// True exactly when the 32-byte key is one a device can hold (isDeviceKey) and its device id is
// `deviceId` (lower-case hex). A key of another length or a device id that is not 64 hexadecimal
// digits is invalid input (ApiFailure).
bool verifyDeviceIdentity(const Bytes &publicKey, const std::string &deviceId);
// True for the encoding of a point that can be a device key or the first half of a signature: its
// y below the field prime p (one encoding per point, and no sign on x = 0) and the point not one of
// the eight of small order. A small-order key has signatures that verify for a share of all
// messages without any private key, so no such key names a device.
bool isStrongEd25519Point(const std::uint8_t *encoding);
// A 32-byte Ed25519 public key that passes isStrongEd25519Point.
bool isDeviceKey(const Bytes &publicKey);
// Checks an Ed25519 signature of `message` by the 32-byte key. Besides the equation it requires a
// device key, a strong point as the signature's R and its S below the group order L.
bool verifyEd25519(const Bytes &publicKey, const Bytes &message, const Bytes &signature);

std::string toHex(const std::uint8_t *data, std::size_t size);
Bytes sha256(const Bytes &data);
Bytes randomBytes(std::size_t size);

} // namespace wend
