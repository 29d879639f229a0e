/*
 * Writes and reads the three datagrams of the discovery group: beacons, challenges and answers.
 * For the signed two, a body function lays out the fields and a signature-input function puts a
 * fixed text before them; the caller signs that and appends the 64 bytes. Decoding runs the other
 * way: the signature is cut off by length, the fields are read in the order they were written, and
 * a refusal gives none with a reason. Decoding an answer or a beacon does not prove who sent it
 * until the matching signature check has passed; parseBeacon does both steps for beacons.
 */
#include "beacon.h"

#include "identity.h"

#include <cstring>

namespace wend {

namespace {

constexpr char kBeaconMagic[4] = {'W', 'N', 'D', 'B'};
constexpr std::uint8_t kBeaconVersion = 2;
constexpr char kBeaconPrefix[] = "wendro-lan presence beacon v2";
constexpr std::size_t kSignatureBytes = 64;
constexpr char kChallengeMagic[4] = {'W', 'N', 'D', 'C'};
constexpr char kAnswerMagic[4] = {'W', 'N', 'D', 'A'};
constexpr std::uint8_t kChallengeVersion = 1;
constexpr std::uint8_t kAnswerVersion = 2;
constexpr char kAnswerPrefix[] = "wendro-lan presence answer v2";
constexpr std::size_t kKeyBytes = 32;

// T stands for the decoded type and must be named at the call, since no argument reveals it.
template<typename T>
std::optional<T> refuseAs(std::string *why, const char *reason)
{
    if (why)
        *why = reason;
    return std::nullopt;
}

bool startsWith(const std::uint8_t *data, std::size_t size, const char (&magic)[4])
{
    // The size is tested first, so memcmp never reads past a shorter datagram.
    return size >= 4 && std::memcmp(data, magic, 4) == 0;
}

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
    // The order of these writes is the wire format: decodeBeacon reads the same fields in the same
    // order, so a change here needs the same change there and a new version number.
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
    // `bytes` is a member, not a local variable, so without std::move the return would copy it.
    return std::move(w.bytes);
}

Bytes beaconSignatureInput(const Bytes &body)
{
    // sizeof counts the closing NUL, so the 29 characters put 30 bytes before the body. The
    // answer's text differs, which keeps a signature over one kind from verifying as the other.
    Bytes out(kBeaconPrefix, kBeaconPrefix + sizeof(kBeaconPrefix));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::optional<NearbyPeerDto> decodeBeacon(const std::uint8_t *data, std::size_t size, std::string *why, std::uint64_t *counter)
{
    U64 signedCounter = 0;
    // The least size is 4 + 1 + 64 = 69 bytes. This must come before the subtraction below, which
    // would wrap around for fewer than 64.
    if (size > kMaxBeacon || size < 4 + 1 + kSignatureBytes)
        return refuse(why, "size out of range");
    NearbyPeerDto peer;
    try {
        // The reader is given the body alone: of 200 bytes it sees 136. No field can run into the
        // signature, and atEnd means that the body was used up exactly.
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
        // A WireError from any of the reads becomes an ordinary refusal, so bad input does not
        // reach the caller as that exception.
        return refuse(why, "malformed");
    }
    // The key is read as a byte string with a length of its own, so its size has to be checked
    // before it is used as a key.
    if (peer.publicKey.size() != 32)
        return refuse(why, "key of the wrong size");
    if (!isDeviceKey(peer.publicKey))
        return refuse(why, "a key of no device");
    if (peer.displayName.size() > kMaxNameBytes)
        return refuse(why, "name too long");
    // The id is not on the wire but derived from the key, so a beacon cannot carry an id that
    // disagrees with its key.
    peer.deviceId = deviceIdOf(peer.publicKey);
    // Written only once all the checks have passed; a refused beacon leaves the caller's counter
    // as it was.
    if (counter)
        *counter = signedCounter;
    return peer;
}

bool beaconSignatureHolds(const std::uint8_t *data, std::size_t size, const Bytes &publicKey)
{
    if (size < kSignatureBytes)
        return false;
    // The signature is checked over the bytes as received, not over fields encoded again. A change
    // to any body byte therefore counts, even one that would decode to the same values.
    const Bytes body(data, data + size - kSignatureBytes);
    const Bytes signature(data + size - kSignatureBytes, data + size);
    return verifyEd25519(publicKey, beaconSignatureInput(body), signature);
}

Bytes encodeChallenge(const Challenge &challenge)
{
    WireWriter w;
    w.raw(kChallengeMagic, 4);
    w.little(kChallengeVersion);
    // Nonce and keys go out without lengths, so the caller must supply a 16-byte nonce and 1 to 8
    // keys of 32 bytes. One key makes 4 + 1 + 16 + 1 + 32 = 54 bytes, eight make 278.
    w.raw(challenge.nonce.data(), challenge.nonce.size());
    w.little(static_cast<std::uint8_t>(challenge.keys.size()));
    for (const Bytes &key : challenge.keys)
        w.raw(key.data(), key.size());
    return std::move(w.bytes);
}

Bytes answerBody(const ChallengeAnswer &answer)
{
    WireWriter w;
    w.raw(kAnswerMagic, 4);
    w.little(kAnswerVersion);
    w.raw(answer.key.data(), answer.key.size());
    // The revision is the one field here written with its own length; key and nonces must have
    // exactly the sizes that decodeChallengeAnswer takes.
    write(w, answer.revision);
    w.little(static_cast<std::uint8_t>(answer.nonces.size()));
    for (const Bytes &nonce : answer.nonces)
        w.raw(nonce.data(), nonce.size());
    w.little(answer.floor);
    return std::move(w.bytes);
}

Bytes answerSignatureInput(const Bytes &body)
{
    Bytes out(kAnswerPrefix, kAnswerPrefix + sizeof(kAnswerPrefix));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

bool isChallenge(const std::uint8_t *data, std::size_t size)
{
    return startsWith(data, size, kChallengeMagic);
}

bool isChallengeAnswer(const std::uint8_t *data, std::size_t size)
{
    return startsWith(data, size, kAnswerMagic);
}

std::optional<Challenge> decodeChallenge(const std::uint8_t *data, std::size_t size, std::string *why)
{
    Challenge challenge;
    try {
        // A challenge carries no signature, so the reader gets the whole datagram.
        WireReader r(data, size);
        if (std::memcmp(r.take(4), kChallengeMagic, 4) != 0)
            return refuseAs<Challenge>(why, "not a challenge");
        if (r.little<std::uint8_t>() != kChallengeVersion)
            return refuseAs<Challenge>(why, "unsupported version");
        const std::uint8_t *nonce = r.take(kChallengeNonceBytes);
        challenge.nonce.assign(nonce, nonce + kChallengeNonceBytes);
        const std::size_t count = r.little<std::uint8_t>();
        // Checked before the loop, so the count byte can ask for no more than eight keys.
        if (count == 0 || count > kMaxChallengeKeys)
            return refuseAs<Challenge>(why, "key count out of range");
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t *key = r.take(kKeyBytes);
            challenge.keys.emplace_back(key, key + kKeyBytes);
        }
        // A count of 2 followed by three keys leaves 32 bytes over and is refused here.
        if (!r.atEnd())
            return refuseAs<Challenge>(why, "trailing bytes");
    } catch (const WireError &) {
        return refuseAs<Challenge>(why, "malformed");
    }
    return challenge;
}

std::optional<ChallengeAnswer> decodeChallengeAnswer(const std::uint8_t *data, std::size_t size, std::string *why)
{
    if (size < 4 + 1 + kSignatureBytes || size > kMaxBeacon)
        return refuseAs<ChallengeAnswer>(why, "size out of range");
    ChallengeAnswer answer;
    try {
        WireReader r(data, size - kSignatureBytes);
        if (std::memcmp(r.take(4), kAnswerMagic, 4) != 0)
            return refuseAs<ChallengeAnswer>(why, "not an answer");
        if (r.little<std::uint8_t>() != kAnswerVersion)
            return refuseAs<ChallengeAnswer>(why, "unsupported version");
        // Taken as exactly 32 raw bytes, so no size check follows as it does in decodeBeacon.
        const std::uint8_t *key = r.take(kKeyBytes);
        answer.key.assign(key, key + kKeyBytes);
        read(r, answer.revision);
        const std::size_t count = r.little<std::uint8_t>();
        if (count == 0 || count > kMaxAnswerNonces)
            return refuseAs<ChallengeAnswer>(why, "nonce count out of range");
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t *nonce = r.take(kChallengeNonceBytes);
            answer.nonces.emplace_back(nonce, nonce + kChallengeNonceBytes);
        }
        answer.floor = r.little<std::uint64_t>();
        if (!r.atEnd())
            return refuseAs<ChallengeAnswer>(why, "trailing bytes");
    } catch (const WireError &) {
        return refuseAs<ChallengeAnswer>(why, "malformed");
    }
    if (!isDeviceKey(answer.key))
        return refuseAs<ChallengeAnswer>(why, "a key of no device");
    return answer;
}

bool challengeAnswerSignatureHolds(const std::uint8_t *data, std::size_t size, const Bytes &publicKey)
{
    if (size < kSignatureBytes)
        return false;
    const Bytes body(data, data + size - kSignatureBytes);
    const Bytes signature(data + size - kSignatureBytes, data + size);
    // The key should be the one decoded from this same answer; the signature then shows that its
    // holder made it.
    return verifyEd25519(publicKey, answerSignatureInput(body), signature);
}

std::optional<NearbyPeerDto> parseBeacon(const std::uint8_t *data, std::size_t size, std::string *why, std::uint64_t *counter)
{
    // decodeBeacon fills this before the signature is checked, so it is held back here and handed
    // on only after the signature verifies.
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
