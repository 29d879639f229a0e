// A datagram from the discovery group: a beacon, a challenge or an answer.
#include "beacon.h"
#include "identity.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::string why;
    const auto peer = wend::parseBeacon(data, size, &why);
    if (!peer && why.empty())
        std::abort(); // every refusal says why
    if (peer && (peer->publicKey.size() != 32 || peer->deviceId.size() != 64))
        std::abort();
    if (peer && !wend::isDeviceKey(peer->publicKey))
        std::abort(); // a key of small order or written a second way names no device

    why.clear();
    const auto challenge = wend::decodeChallenge(data, size, &why);
    if (!challenge && why.empty())
        std::abort();
    if (challenge
        && (challenge->nonce.size() != wend::kChallengeNonceBytes || challenge->keys.empty()
            || challenge->keys.size() > wend::kMaxChallengeKeys || wend::encodeChallenge(*challenge) != wend::Bytes(data, data + size)))
        std::abort(); // a challenge taken is exactly what it encodes to
    why.clear();
    const auto answer = wend::decodeChallengeAnswer(data, size, &why);
    if (!answer && why.empty())
        std::abort();
    if (answer
        && (!wend::isDeviceKey(answer->key) || answer->nonces.empty() || answer->nonces.size() > wend::kMaxAnswerNonces
            || wend::answerBody(*answer) != wend::Bytes(data, data + size - 64)))
        std::abort();
    return 0;
}
