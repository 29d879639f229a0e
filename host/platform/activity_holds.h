#pragma once

// The system activities the platform holds for the application: presence while discovery runs
// and screen awake while a transfer runs, each begun with its reason in the user's language.
#include "channel/channel_value.h"
#include "host/platform/system_activities.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace wendro::host {

class ActivityHolds {
public:
    // The reasons' language comes from the application's preferences file, else from
    // `preferredLanguages`. Without `activities` nothing is begun and the states still change.
    ActivityHolds(std::unique_ptr<SystemActivities> activities, QString localePreferencesFile,
                  std::function<QStringList()> preferredLanguages);

    // Each returns its map or throws StablePlatformError.
    channel::ChannelMap startPresencePlatform();
    channel::ChannelMap stopPresencePlatform();
    // "enabled" (a boolean) holds or lets go of the screen-awake activity.
    channel::ChannelMap setKeepScreenAwake(const channel::ChannelMap &arguments);

    bool isPresencePlatformStarted() const { return _isPresencePlatformStarted; }
    bool holdsScreenAwakeActivity() const { return _screenAwakeActivity.has_value(); }

private:
    QString reason(const QString &key) const;

    std::unique_ptr<SystemActivities> _activities;
    QString _localePreferencesFile;
    std::function<QStringList()> _preferredLanguages;
    bool _isPresencePlatformStarted = false;
    std::optional<std::uint64_t> _presenceActivity;
    std::optional<std::uint64_t> _screenAwakeActivity;
};

} // namespace wendro::host
