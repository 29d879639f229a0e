#pragma once

// Self-test fixtures: a source file of known content, an empty receive folder and tokens for
// both, so that a driver can run a complete transfer and then ask whether the expected file
// arrived. Each fixture lies in its own folder below the temporary folder, named by its
// cleanup token.
#include "channel/channel_value.h"
#include "host/platform/platform_token.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <map>

namespace wendro::host {

class DestinationHandles;
class SourceHandles;

class SmokeTransferFixtures {
public:
    // `sources`, `destinations` and `random` must outlive this object.
    SmokeTransferFixtures(QString temporaryFolder, SourceHandles &sources, DestinationHandles &destinations,
                          const PlatformToken::RandomSource &random);

    // Each returns its map or throws StablePlatformError.
    channel::ChannelMap create();
    channel::ChannelMap verify(const channel::ChannelMap &arguments);
    channel::ChannelMap dispose(const channel::ChannelMap &arguments);
    // Releases the fixture's tokens and removes its folder: "smoke_resources_deleted",
    // "smoke_resources_missing" when the folder is gone already, or "already_released".
    channel::ChannelMap dispose(const QString &cleanupToken);

    QStringList cleanupTokens() const;
    std::size_t size() const { return _fixtures.size(); }
    bool isEmpty() const { return _fixtures.empty(); }

private:
    struct Fixture {
        QString sourceToken;
        QString destinationToken;
        QString rootURL;
        QString destinationURL;
        QString fileName;
        std::int64_t sizeBytes = 0;
    };

    QString _temporaryFolder;
    SourceHandles &_sources;
    DestinationHandles &_destinations;
    const PlatformToken::RandomSource &_random;
    std::map<QString, Fixture> _fixtures;
};

} // namespace wendro::host
