#pragma once

// The records that bring a source back for a resumed transfer, kept in the host settings under
// the transfer's id: the source's canonical path (or the cached archive the host owns), whether
// it is a folder, and its display name.
#include "channel/channel_value.h"
#include "channel/method_channel.h"
#include "host/platform/platform_token.h"

#include <QObject>
#include <QString>

#include <functional>

namespace wendro::host {

class HostSettings;
class SourceHandles;

class ResumableSources : public QObject {
    Q_OBJECT

public:
    // The receiving side's part of discarding a transfer: its partial data, removed with
    // `deletePartial`, and what was recorded about it.
    using DiscardPartialReceive = std::function<void(const QString &transferId, bool deletePartial)>;

    // Owned archives must lie strictly inside `cacheFolder`. `settings`, `sources` and
    // `random` must outlive this object; `discardPartialReceive` may be empty.
    ResumableSources(HostSettings &settings, SourceHandles &sources, QString cacheFolder,
                     const PlatformToken::RandomSource &random, DiscardPartialReceive discardPartialReceive,
                     QObject *parent = nullptr);

    // Answers once the record is written; what it refuses is thrown before.
    void retain(const channel::ChannelMap &arguments, channel::MethodResult result);
    channel::ChannelMap restore(const channel::ChannelMap &arguments);
    // Answers once the record is gone from the file (and an owned archive from the disk).
    void discard(const channel::ChannelMap &arguments, channel::MethodResult result);

private:
    HostSettings &_settings;
    SourceHandles &_sources;
    QString _cacheFolder;
    const PlatformToken::RandomSource &_random;
    DiscardPartialReceive _discardPartialReceive;
};

} // namespace wendro::host
