#pragma once

// The presence beacon: what a device announces on the discovery group once a second, signed with
// its identity key so that nobody can announce another device.
//
//   "WNDB" | version (u8, 2) | key (bytes, 32) | name (text) | platform | availability |
//   TCP port (u16) | revision (bytes) | counter (u64) | Ed25519 signature (64 bytes, raw)
//
// The signature covers "wendro-lan presence beacon v2" (with its NUL) followed by everything
// before the signature. The counter grows with every beacon a device signs, also across its
// starts, so that a receiver can tell a recorded beacon sent again from a fresh one.
#include "wire.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace wend {

inline constexpr std::size_t kMaxBeacon = 1024;
inline constexpr std::size_t kMaxNameBytes = 256;

Bytes beaconBody(const std::string &name, PeerPlatformDto platform, PeerAvailabilityDto availability, const Bytes &key,
                 std::uint16_t tcpPort, const Bytes &revision, std::uint64_t counter);
// What the device signs for a beacon body.
Bytes beaconSignatureInput(const Bytes &body);

// The peer a beacon announces, with its device id and without its address; none for a beacon
// that is malformed or whose key did not sign it. `why` (when given) says what was wrong;
// `counter` (when given) receives the beacon's counter.
std::optional<NearbyPeerDto> parseBeacon(const std::uint8_t *data, std::size_t size, std::string *why = nullptr,
                                         std::uint64_t *counter = nullptr);

} // namespace wend
