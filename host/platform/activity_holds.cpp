/*
 * Keeps at most one presence and one screen-awake activity, each remembered as the token that
 * SystemActivities::begin returned. Starting stores the token, and stopping hands it to end and
 * clears it. Repeated starts and stops are therefore harmless and still report success.
 */
#include "host/platform/activity_holds.h"

#include "host/platform/host_logging.h"
#include "host/platform/native_localizations.h"
#include "host/platform/platform_result.h"
#include "host/platform/stable_platform_error.h"

namespace wendro::host {

using channel::ChannelMap;
using channel::ChannelValue;

ActivityHolds::ActivityHolds(std::unique_ptr<SystemActivities> activities, QString localePreferencesFile,
                             std::function<QStringList()> preferredLanguages)
    : _activities(std::move(activities)), _localePreferencesFile(std::move(localePreferencesFile)),
      _preferredLanguages(std::move(preferredLanguages))
{
    // Calling an empty std::function throws, so a missing one is replaced by a function that gives
    // no languages.
    if (!_preferredLanguages)
        _preferredLanguages = [] { return QStringList(); };
}

// The language is looked up at each call, so a changed preference shows in the next activity
// begun; one already held keeps its text.
QString ActivityHolds::reason(const QString &key) const
{
    const QString language = NativeLocalizations::languageCode(_localePreferencesFile, _preferredLanguages());
    return NativeLocalizations::string(key, language);
}

ChannelMap ActivityHolds::startPresencePlatform()
{
    // Without this return a second start would overwrite the stored token, and the first activity
    // could no longer be ended.
    if (_isPresencePlatformStarted) {
        qCInfo(lcPlatform).noquote() << QStringLiteral("[Presence:Linux] 局域网发现平台已启动，忽略重复请求");
        return PlatformResult::success();
    }
    // The network rights are always granted on Linux.
    const QString why = reason(QStringLiteral("activity.presence"));
    if (_activities)
        _presenceActivity = _activities->begin(ActivityKind::Presence, why);
    _isPresencePlatformStarted = true;
    qCInfo(lcPlatform).noquote() << QStringLiteral("[Presence:Linux] 局域网发现平台启动完成，已启用后台活动保护");
    return PlatformResult::success();
}

ChannelMap ActivityHolds::stopPresencePlatform()
{
    if (_presenceActivity) {
        if (_activities)
            _activities->end(*_presenceActivity);
        _presenceActivity.reset();
    }
    _isPresencePlatformStarted = false;
    qCInfo(lcPlatform).noquote() << QStringLiteral("[Presence:Linux] 局域网发现平台已停止，已释放后台活动保护");
    return PlatformResult::success();
}

ChannelMap ActivityHolds::setKeepScreenAwake(const ChannelMap &arguments)
{
    const ChannelValue &enabled = arguments.value(QStringLiteral("enabled"));
    // Refused before anything changes, so a bad call leaves a held activity as it was.
    if (!enabled.isBool())
        throw StablePlatformError::invalidInput(QStringLiteral("Screen awake state is missing."));
    if (enabled.toBool()) {
        if (!_screenAwakeActivity) {
            const QString why = reason(QStringLiteral("activity.transfer"));
            // Without activities a 0 is stored, so that the optional is set and
            // holdsScreenAwakeActivity still reports true; it is never passed to end.
            _screenAwakeActivity = _activities ? _activities->begin(ActivityKind::ScreenAwake, why) : 0;
        }
    } else if (_screenAwakeActivity) {
        if (_activities)
            _activities->end(*_screenAwakeActivity);
        _screenAwakeActivity.reset();
    }
    return PlatformResult::success();
}

} // namespace wendro::host
