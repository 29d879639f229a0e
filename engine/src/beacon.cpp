#include "beacon.h"

#include "identity.h"

#include <cstring>

namespace wend {

namespace {

constexpr char kBeaconMagic[4] = {'W', 'N', 'D', 'B'};
constexpr std::uint8_t kBeaconVersion = 2;
constexpr char kBeaconPrefix[] = "wendro-lan presence beacon v2";
constexpr std::size_t kSignatureBytes = 64;

std::optional<NearbyPeerDto> refuse(std::string *why, const char *reason)
{
    if (why)
        *why = reason;
    return std::nullopt;
}

} // namespace

Bytes beaconBody(const std::string &name, PeerPlatformDto platform, PeerAvailabilityDto availability, const Bytes &key,
                 std::uint16_t tcpPort, const Bytes &revision, std::uint64_t counter)
{
    WireWriter w;
    w.raw(kBeaconMagic, 4);
    w.little(kBeaconVersion);
    write(w, key);
    write(w, name);
    write(w, platform);
    write(w, availability);
    write(w, tcpPort);
    write(w, revision);
    write(w, U64{counter});
    return std::move(w.bytes);
}

Bytes beaconSignatureInput(const Bytes &body)
{
    Bytes out(kBeaconPrefix, kBeaconPrefix + sizeof(kBeaconPrefix));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::optional<NearbyPeerDto> decodeBeacon(const std::uint8_t *data, std::size_t size, std::string *why, std::uint64_t *counter)
{
    U64 signedCounter = 0;
    if (size > kMaxBeacon || size < 4 + 1 + kSignatureBytes)
        return refuse(why, "size out of range");
    NearbyPeerDto peer;
    try {
        WireReader r(data, size - kSignatureBytes);
        if (std::memcmp(r.take(4), kBeaconMagic, 4) != 0)
            return refuse(why, "not a beacon");
        if (r.little<std::uint8_t>() != kBeaconVersion)
            return refuse(why, "unsupported version");
        read(r, peer.publicKey);
        read(r, peer.displayName);
        read(r, peer.platform);
        read(r, peer.availability);
        read(r, peer.endpointPort);
        read(r, peer.revision);
        read(r, signedCounter);
        if (!r.atEnd())
            return refuse(why, "trailing bytes");
    } catch (const WireError &) {
        return refuse(why, "malformed");
    }
    if (peer.publicKey.size() != 32)
        return refuse(why, "key of the wrong size");
    if (!isDeviceKey(peer.publicKey))
        return refuse(why, "a key of no device");
    if (peer.displayName.size() > kMaxNameBytes)
        return refuse(why, "name too long");
    peer.deviceId = deviceIdOf(peer.publicKey);
    if (counter)
        *counter = signedCounter;
    return peer;
}

bool beaconSignatureHolds(const std::uint8_t *data, std::size_t size, const Bytes &publicKey)
{
    if (size < kSignatureBytes)
        return false;
    const Bytes body(data, data + size - kSignatureBytes);
    const Bytes signature(data + size - kSignatureBytes, data + size);
    return verifyEd25519(publicKey, beaconSignatureInput(body), signature);
}

std::optional<NearbyPeerDto> parseBeacon(const std::uint8_t *data, std::size_t size, std::string *why, std::uint64_t *counter)
{
    std::uint64_t signedCounter = 0;
    std::optional<NearbyPeerDto> peer = decodeBeacon(data, size, why, &signedCounter);
    if (!peer)
        return peer;
    if (!beaconSignatureHolds(data, size, peer->publicKey))
        return refuse(why, "signature does not verify");
    if (counter)
        *counter = signedCounter;
    return peer;
}

} // namespace wend
