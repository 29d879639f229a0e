// A beacon from the discovery group.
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
    return 0;
}
