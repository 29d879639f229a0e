// The offer description a peer sends. An offer that is accepted encodes to bytes that decode to
// the same offer again.
#include "transfer_protocol.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    try {
        const wend::OfferDescription offer = wend::decodeOffer(wend::Bytes(data, data + size));
        const wend::Bytes once = wend::encodeOffer(offer);
        if (wend::encodeOffer(wend::decodeOffer(once)) != once)
            std::abort();
    } catch (const wend::ProtocolError &) {
    }
    return 0;
}
