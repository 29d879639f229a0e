/*
 * Writes engine events to standard error and keeps repeated refusals from filling it. Every line
 * goes through logAt, which drops what lies below a level read once from the environment.
 * logRefusal first consults a mutex-guarded table of recent refusals, then formats and writes
 * outside the lock, so a slow standard error does not hold up other threads at the table.
 */
#include "engine_log.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

namespace wend {

namespace {

constexpr auto kRefusalInterval = std::chrono::seconds(10);
constexpr std::size_t kMaxRefusalKeys = 1024;

LogLevel threshold()
{
    // Read once, on the first call; later changes to the variable have no effect. Unset or
    // unrecognised values, including upper-case ones, give info.
    static const LogLevel level = [] {
        const char *v = std::getenv("WEND_LOG_LEVEL");
        if (!v)
            return LogLevel::info;
        if (std::strcmp(v, "debug") == 0)
            return LogLevel::debug;
        if (std::strcmp(v, "warning") == 0)
            return LogLevel::warning;
        if (std::strcmp(v, "error") == 0)
            return LogLevel::error;
        return LogLevel::info;
    }();
    return level;
}

const char *nameOf(LogLevel level)
{
    switch (level) {
    case LogLevel::debug:
        return "debug";
    case LogLevel::info:
        return "info";
    case LogLevel::warning:
        return "warning";
    case LogLevel::error:
        return "error";
    }
    return "info";
}

struct RefusalCount {
    // The time of the last line let through, not of the last refusal, so a steady stream still
    // yields a line per interval.
    std::chrono::steady_clock::time_point last;
    unsigned long suppressed = 0;
};

std::mutex gRefusalMutex;
std::map<std::pair<std::string, std::string>, RefusalCount> gRefusals;

} // namespace

void logAt(LogLevel level, const std::string &line)
{
    if (level < threshold())
        return;
    std::fprintf(stderr, "[Engine] %s: %s\n", nameOf(level), line.c_str());
}

void logRefusal(const char *what, const std::string &why, const std::string &from)
{
    const auto now = std::chrono::steady_clock::now();
    unsigned long suppressed = 0;
    {
        std::lock_guard lock(gRefusalMutex);
        if (gRefusals.size() >= kMaxRefusalKeys) {
            // Erased entries take their unreported counts with them.
            std::erase_if(gRefusals, [&](const auto &entry) { return now - entry.second.last >= kRefusalInterval; });
        }
        // One line per source and kind (per reason when the source is not known); once too many
        // sources are counted at once, the rest share one line.
        std::pair<std::string, std::string> key{what, from.empty() ? why : from};
        if (gRefusals.size() >= kMaxRefusalKeys && !gRefusals.count(key))
            key = {what, std::string()};
        auto [it, fresh] = gRefusals.try_emplace(std::move(key));
        // For refusals of one key at 0, 3, 7 and 12 seconds, the first is written, the next two
        // are counted, and the last is written with "2 more".
        if (!fresh && now - it->second.last < kRefusalInterval) {
            ++it->second.suppressed;
            return;
        }
        suppressed = std::exchange(it->second.suppressed, 0);
        it->second.last = now;
    }
    std::string line = std::string("refused ") + what + ": " + why;
    if (!from.empty())
        line += " from=" + from;
    if (suppressed)
        line += " (" + std::to_string(suppressed) + " more since the last line)";
    logAt(LogLevel::warning, line);
}

} // namespace wend
