// The application's reading of the engine's replies and stream items: the first byte picks the
// record, the rest is its encoding. What decodes must encode stably.
#include "engine/bridge_codec.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>

using namespace wendro::engine;

namespace {

std::uint8_t *create(std::uint32_t length)
{
    // A zero length still asks for one byte, because malloc(0) may return null, which would look
    // like a failed allocation.
    return static_cast<std::uint8_t *>(std::malloc(length ? length : 1));
}
std::uint8_t *resize(std::uint8_t *buffer, std::uint32_t, std::uint32_t newLength)
{
    // The old length goes unused since realloc keeps the contents itself; a new length of zero
    // could otherwise free the buffer.
    return static_cast<std::uint8_t *>(std::realloc(buffer, newLength ? newLength : 1));
}

template<typename T>
QByteArray encoded(const T &value)
{
    BridgeWriter w(BufferFunctions{&create, &resize});
    write(w, value);
    const QByteArray bytes = w.bytes();
    // The released buffer came from malloc or realloc above, so free is its match.
    std::free(w.release().data);
    return bytes;
}

// Compares the second encoding with the first, not with the input, so bytes left over after the
// first decoding are tolerated.
template<typename T>
void roundTrip(const QByteArray &bytes)
{
    try {
        BridgeReader r(bytes);
        const QByteArray once = encoded(decodeValue<T>(r));
        BridgeReader again(once);
        // The decoding on the left runs first, so atEnd() sees what it left unread.
        if (encoded(decodeValue<T>(again)) != once || !again.atEnd())
            std::abort();
    } catch (const std::exception &) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray bytes(reinterpret_cast<const char *>(data) + 1, static_cast<qsizetype>(size - 1));
    // Every byte value lands on a case: 14 % 8 = 6 picks the list. Changing the divisor gives
    // saved inputs another record.
    switch (data[0] % 8) {
    case 0: roundTrip<NearbyPeerDto>(bytes); break;
    case 1: roundTrip<IncomingTransferOfferDto>(bytes); break;
    case 2: roundTrip<IncomingQuickTextDto>(bytes); break;
    case 3: roundTrip<TransferCapabilityDto>(bytes); break;
    case 4: roundTrip<TransferApiError>(bytes); break;
    case 5: roundTrip<TransferSnapshotDto>(bytes); break;
    case 6: roundTrip<QList<NearbyPeerDto>>(bytes); break;
    case 7: roundTrip<PlatformOperationResultDto>(bytes); break;
    }
    return 0;
}
