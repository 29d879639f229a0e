#pragma once

// The receive folders the application or the engine may write into, each behind its token: the
// folder the user chose (or the saved default) and the self-test fixtures' folders.
#include "channel/channel_value.h"
#include "host/platform/scoped_url_handle.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <functional>
#include <map>
#include <optional>

namespace wendro::host {

class DestinationHandles {
public:
    // Runs first when a destination is released (the receive service's cleanup of the
    // receives under it); an error it throws ends the release and the destination stays.
    using BeforeRelease = std::function<void(const QString &token)>;

    void setBeforeRelease(BeforeRelease beforeRelease) { _beforeRelease = std::move(beforeRelease); }

    // Registers `handle` under `token`; a default destination is also released when the
    // default is cleared.
    void add(const QString &token, ScopedURLHandlePtr handle, bool isDefault = false);
    // The folder of an available destination; none for an unknown or stopped one.
    std::optional<QString> availableFolder(const QString &token) const;
    // releaseDestination: the cleanup hook, then the handle removed and stopped.
    // "destination_released" or "already_released".
    channel::ChannelMap release(const QString &token);

    bool contains(const QString &token) const { return _handles.count(token) > 0; }
    QStringList tokens() const;
    const QSet<QString> &defaultTokens() const { return _defaultTokens; }
    std::size_t size() const { return _handles.size(); }
    bool isEmpty() const { return _handles.empty(); }

private:
    std::map<QString, ScopedURLHandlePtr> _handles;
    QSet<QString> _defaultTokens;
    BeforeRelease _beforeRelease;
};

} // namespace wendro::host
