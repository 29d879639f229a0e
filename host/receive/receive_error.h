#pragma once

// The receive side raises the platform's own errors: a host error with a stable code and fixed
// message, or a file-system failure answered as "internal" with the system's description.
#include "host/platform/stable_platform_error.h"

namespace wendro::host {

using ReceiveError = StablePlatformError;
using FileSystemError = PlatformSystemError;

namespace receive_codes {
inline constexpr auto invalidInput = "invalid_input";
inline constexpr auto fileAccessLost = "file_access_lost";
inline constexpr auto notReady = "not_ready";
inline constexpr auto commitUnsupported = "destination_commit_unsupported";
inline constexpr auto commitFailed = "destination_commit_failed";
inline constexpr auto sourceHashConflict = "source_hash_conflict";
} // namespace receive_codes

// Messages that begin with these markers tell the application which text fits: a receive folder
// this process cannot write, and a name its file system cannot hold.
inline constexpr auto kDestinationUnavailableMarker = "receive_destination_unavailable: ";
inline constexpr auto kNameUnsupportedMarker = "receive_name_unsupported: ";

} // namespace wendro::host
