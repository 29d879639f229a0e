#pragma once

// The result maps of the platform channel. Every answer starts from the base map; a failure adds
// the error's code and message; operations add their own keys (path, commitToken, ...).
#include "channel/channel_value.h"
#include "host/platform/stable_platform_error.h"

namespace wendro::host {

struct PlatformResult {
    // bytes (empty buffer), retryable, tempWriteSucceeded, tempFsyncSucceeded,
    // providerCommitSucceeded (all false), in this order.
    static channel::ChannelMap success();
    // The base map with cleanupResult, the answer of a release or a cleanup.
    static channel::ChannelMap cleanup(const QString &cleanupResult);
    // The base map with errorCode, retryable (the error's flag) and message.
    static channel::ChannelMap failure(const StablePlatformError &error);
    // Runs body and answers its map; a host error becomes its failure map and any other
    // exception the failure map of "internal" with the exception's description.
    template<typename Body>
    static channel::ChannelMap guarded(Body &&body)
    {
        try {
            return body();
        } catch (const StablePlatformError &error) {
            return failure(error);
        } catch (const std::exception &error) {
            return failure(asHostError(error));
        } catch (...) {
            return failure(StablePlatformError::internal(QStringLiteral("An unknown error occurred.")));
        }
    }
    // A host error as itself; any other error as "internal" with its description.
    static StablePlatformError asHostError(const std::exception &error);

    // The texts the host puts into answers.
    static QString commitProfile() { return QStringLiteral("POSIX_ATOMIC_V1"); }
    static QString platformHandleType() { return QStringLiteral("LINUX_PATH"); }
    static QString identitySource() { return QStringLiteral("LINUX_KEYFILE_ED25519"); }
};

} // namespace wendro::host
