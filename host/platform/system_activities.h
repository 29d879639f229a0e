#pragma once

// The system activities the host holds: presence on the network and keeping the display
// awake. Each begin gives a token that the matching end takes back.
#include <QString>

#include <cstdint>

namespace wendro::host {

enum class ActivityKind { Presence, ScreenAwake };

class SystemActivities {
public:
    virtual ~SystemActivities() = default;

    // Never fails: an activity the system cannot hold is logged by the implementation and
    // still gets a token.
    virtual std::uint64_t begin(ActivityKind kind, const QString &reason) = 0;
    virtual void end(std::uint64_t token) = 0;
};

} // namespace wendro::host
