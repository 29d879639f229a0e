/*
 * Formats the per-stage busy times into one log line, rating each against the same byte total.
 */
#include "transfer_stages.h"

#include <cstdio>

namespace wend {

std::string StageTimes::summary(std::uint64_t bytes) const
{
    // Same order as Stage, which indexes it; a stage without a name here would pass snprintf a
    // null pointer.
    static constexpr const char *kNames[count] = {"read", "hash", "seal", "send", "receive", "open", "write", "settle", "commit"};
    const double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
    std::string text;
    for (int stage = 0; stage < count; ++stage) {
        const double seconds = static_cast<double>(_nanoseconds[stage].load(std::memory_order_relaxed)) / 1e9;
        // Would print as 0.000s; skipping it also keeps zero out of the division below.
        if (seconds < 0.0005)
            continue;
        char field[64];
        std::snprintf(field, sizeof field, "%s%s=%.3fs/%.0fMiB/s", text.empty() ? "" : " ", kNames[stage], seconds,
                      mib / seconds);
        text += field;
    }
    return text;
}

} // namespace wend
