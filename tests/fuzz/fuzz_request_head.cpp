// The link-share server's request-head parser. The first byte chooses where the rest is split in
// two; whenever either way takes a head, both must take the same head and leave the same bytes,
// and what is taken is well formed.
#include "support/request_head_feed.h"

#include <cstdint>
#include <cstdlib>

namespace {

// Small enough that the fuzzer reaches the limit often.
constexpr int kMaxHeadBytes = 1024;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    using wendro::lan_share::LanShareHeadParser;
    using wendro::lan_share::test::feedHead;
    if (size == 0)
        return 0;
    const QByteArray bytes(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    const qsizetype at = qsizetype(data[0]) * bytes.size() / 255;
    const auto whole = feedHead({bytes}, kMaxHeadBytes);
    const auto split = feedHead({bytes.left(at), bytes.mid(at)}, kMaxHeadBytes);
    const bool taken = whole.result == LanShareHeadParser::Result::complete;
    if (taken != (split.result == LanShareHeadParser::Result::complete) || (taken && !(whole == split)))
        std::abort();
    if (taken) {
        const qsizetype head = bytes.size() - whole.rest.size();
        if (whole.request.method.isEmpty() || whole.request.target.isEmpty() || head > kMaxHeadBytes
            || !bytes.endsWith(whole.rest) || (whole.request.keepAlive && whole.bodyFollows))
            std::abort();
    }
    return 0;
}
