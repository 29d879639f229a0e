#include "app_binding.h"

#include "l10n/app_locale_controller.h"

namespace wendro::shell {

AppBinding::AppBinding(std::shared_ptr<core::PreferencesStore> preferences, channel::BinaryMessenger *messenger,
                       core::ServiceRegistry &registry)
    : _preferences(std::move(preferences)), _messenger(messenger), _registry(&registry)
{
}

void AppBinding::dependencies()
{
    if (_ran)
        return;
    _ran = true;

    // 1. The preferences store that start-up loaded.
    _registry->put<core::PreferencesStore>(_preferences);

    // 2. The language controller: the process-wide instance, unless one is registered already.
    if (!_registry->isRegistered<l10n::AppLocaleController>())
        _registry->put<l10n::AppLocaleController>(l10n::AppLocaleController::instance());

    buildShutdownSequence();
}

void AppBinding::buildShutdownSequence()
{
    // Steps are added here, in their order, as the services they dispose join the root.
}

QCoro::Task<void> AppBinding::disposeAllServices()
{
    co_await _shutdown.run();
}

} // namespace wendro::shell
