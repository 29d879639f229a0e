#pragma once

// The presence beacon: what a device announces on the discovery group once a second, signed with
// its identity key so that nobody can announce another device.
//
//   "WNDB" | version (u8, 2) | key (bytes, 32) | name (text) | platform | availability |
//   TCP port (u16) | revision (bytes) | counter (u64) | Ed25519 signature (64 bytes, raw)
//
// The signature covers "wendro-lan presence beacon v2" (with its NUL) followed by everything
// before the signature. The counter grows with every beacon a device signs, also across its
// starts, so that a receiver can tell a recorded beacon sent again from a fresh one. A device
// that signs every beacon anew sets kBeaconSignedAnew in its counter: a receiver then takes a
// beacon it has heard before as no sign of life, so a recording cannot keep the device listed.
#include "wire.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wend {

inline constexpr std::size_t kMaxBeacon = 1024;
inline constexpr std::size_t kMaxNameBytes = 256;
// Set in the counter of a device that signs each beacon anew (the rest is the wall clock's
// milliseconds). Devices that send one signed beacon until something changes leave it clear; the
// flag makes every counter of a device that sets it larger than any it sent without it.
inline constexpr std::uint64_t kBeaconSignedAnew = std::uint64_t{1} << 62;

Bytes beaconBody(const std::string &name, PeerPlatformDto platform, PeerAvailabilityDto availability, const Bytes &key,
                 std::uint16_t tcpPort, const Bytes &revision, std::uint64_t counter);
// What the device signs for a beacon body.
Bytes beaconSignatureInput(const Bytes &body);

// The peer a beacon announces, with its device id and without its address; none for a beacon
// that is malformed or whose key did not sign it. `why` (when given) says what was wrong;
// `counter` (when given) receives the beacon's counter.
std::optional<NearbyPeerDto> parseBeacon(const std::uint8_t *data, std::size_t size, std::string *why = nullptr,
                                         std::uint64_t *counter = nullptr);
// parseBeacon in two steps, so that a receiver can refuse a beacon it has no use for before paying
// for its signature: decodeBeacon checks everything but the signature, and beaconSignatureHolds
// checks that (for a beacon that decodeBeacon took).
std::optional<NearbyPeerDto> decodeBeacon(const std::uint8_t *data, std::size_t size, std::string *why = nullptr,
                                          std::uint64_t *counter = nullptr);
bool beaconSignatureHolds(const std::uint8_t *data, std::size_t size, const Bytes &publicKey);

// The liveness challenge, sent to the discovery group by a receiver that heard a device for the
// first time with a beacon signed a while ago (it may be a recording), and the device's answer,
// sent to the group too. Nothing goes to the address a beacon merely claims:
//
//   challenge: "WNDC" | version (u8, 1) | nonce (16 bytes) | count (u8, 1 to 8) | keys (32 bytes each)
//   answer:    "WNDA" | version (u8, 2) | key (32 bytes) | revision (bytes) | count (u8, 1 to 8) |
//              nonces (16 bytes each) | floor (u64) | Ed25519 signature (64 bytes)
//
// A device named in a challenge answers with the nonces it was asked with, the revision of its
// beacons (new at every start) and its floor: the counter of the next beacon it sends, larger
// than that of every beacon it sent since it started. The floor holds for beacons of that revision
// only, so a device whose clock went back while it was stopped is heard again while the beacons
// of its earlier start stay refused. The signature covers "wendro-lan presence answer v2" (with
// its NUL) and everything before it, so an answer cannot pass for a beacon or a handshake, nor be
// made without the device's key.
inline constexpr std::size_t kChallengeNonceBytes = 16;
inline constexpr std::size_t kMaxChallengeKeys = 8;
inline constexpr std::size_t kMaxAnswerNonces = 8;

struct Challenge {
    Bytes nonce;
    std::vector<Bytes> keys;
};
struct ChallengeAnswer {
    Bytes key;
    Bytes revision;
    std::vector<Bytes> nonces;
    std::uint64_t floor = 0;
};

Bytes encodeChallenge(const Challenge &challenge);
// Everything of the answer but its signature, and what the device signs for it.
Bytes answerBody(const ChallengeAnswer &answer);
Bytes answerSignatureInput(const Bytes &body);
// Whether a datagram of the discovery port is a challenge or an answer (by its first bytes).
bool isChallenge(const std::uint8_t *data, std::size_t size);
bool isChallengeAnswer(const std::uint8_t *data, std::size_t size);
// None for a malformed datagram; `why` says what was wrong. decodeChallengeAnswer checks
// everything but the signature, which challengeAnswerSignatureHolds checks for a decoded answer.
std::optional<Challenge> decodeChallenge(const std::uint8_t *data, std::size_t size, std::string *why = nullptr);
std::optional<ChallengeAnswer> decodeChallengeAnswer(const std::uint8_t *data, std::size_t size,
                                                     std::string *why = nullptr);
bool challengeAnswerSignatureHolds(const std::uint8_t *data, std::size_t size, const Bytes &publicKey);

} // namespace wend
