// A beacon from the discovery group.
#include "beacon.h"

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
    return 0;
}
