/*
 * Maps tokens to receive-folder handles: add stores a handle, availableFolder gives its folder
 * while it is available, and release takes it out and stops its access. Default tokens are a
 * subset of the map's keys, so release removes a token from both.
 */
#include "host/platform/destination_handles.h"

#include "host/platform/platform_result.h"

namespace wendro::host {

using channel::ChannelMap;

void DestinationHandles::add(const QString &token, ScopedURLHandlePtr handle, bool isDefault)
{
    _handles[token] = std::move(handle);
    if (isDefault)
        _defaultTokens.insert(token);
}

std::optional<QString> DestinationHandles::availableFolder(const QString &token) const
{
    const auto found = _handles.find(token);
    if (found == _handles.end() || !found->second->isAvailable())
        return std::nullopt;
    return found->second->url();
}

ChannelMap DestinationHandles::release(const QString &token)
{
    if (_beforeRelease)
        _beforeRelease(token);
    // Looked up after the hook, so a hook that throws leaves the map and the default set as they
    // were.
    auto it = _handles.find(token);
    if (it == _handles.end())
        return PlatformResult::cleanup(QStringLiteral("already_released"));
    ScopedURLHandlePtr handle = it->second;
    _handles.erase(it);
    _defaultTokens.remove(token);
    handle->stopAccessing();
    return PlatformResult::cleanup(QStringLiteral("destination_released"));
}

QStringList DestinationHandles::tokens() const
{
    QStringList tokens;
    for (const auto &entry : _handles)
        tokens.append(entry.first);
    return tokens;
}

} // namespace wendro::host
