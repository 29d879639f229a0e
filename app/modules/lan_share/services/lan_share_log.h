#pragma once

#include <QLoggingCategory>
#include <QString>

#include <array>
#include <chrono>
#include <optional>

Q_DECLARE_LOGGING_CATEGORY(lcLanShare)

namespace wendro::lan_share {

// Refusals a client can repeat as fast as it can connect or send; their log lines are limited.
enum class LanShareRefusal {
    connectionLimit,
    addressConnectionLimit,
    headTimeout,
    malformedHead,
    oversizedHead,
    tooManyRequests,
};

// Writes at most kBurst lines of each refusal kind per kWindow; the first line written after
// some were held back says how many (`held=<n>`), and flush() reports what is still held.
class LanShareRefusalLog {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    static constexpr int kBurst = 5;
    static constexpr std::chrono::seconds kWindow{10};

    // The number of lines held back before this one when it may be written now; none when it
    // is held back itself.
    std::optional<qint64> admit(LanShareRefusal kind, TimePoint now);
    // Logs `text` under the link-share tag if admitted.
    void write(LanShareRefusal kind, TimePoint now, const QString &text);
    // Logs one line per kind with lines still held back, and forgets them.
    void flush();

private:
    struct Window {
        std::optional<TimePoint> start;
        int written = 0;
        qint64 held = 0;
    };
    static constexpr std::size_t kKinds = 6;
    std::array<Window, kKinds> _windows;
};

} // namespace wendro::lan_share
