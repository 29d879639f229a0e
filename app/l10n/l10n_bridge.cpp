// The hand-written part of the generated QML singleton L10n (l10n.h).
#include "l10n/l10n.h"

#include "l10n/app_locale_controller.h"

#include <QJSEngine>
#include <QQmlEngine>

namespace wendro::l10n {

L10n::L10n(AppLocaleController &controller, QObject *parent) : QObject(parent), _controller(controller)
{
    connect(&_controller, &AppLocaleController::languageChanged, this, &L10n::languageChanged);
}

L10n *L10n::instance()
{
    static L10n *const bridge = [] {
        auto *made = new L10n(*AppLocaleController::instance(), AppLocaleController::instance().get());
        QQmlEngine::setObjectOwnership(made, QQmlEngine::CppOwnership);
        return made;
    }();
    return bridge;
}

L10n *L10n::create(QQmlEngine *, QJSEngine *jsEngine)
{
    L10n *bridge = instance();
    bridge->attach(jsEngine);
    return bridge;
}

void L10n::attach(QJSEngine *engine)
{
    if (!engine)
        return;
    _engines.removeIf([](const EngineScope &scope) { return scope.engine.isNull(); });
    for (const EngineScope &scope : std::as_const(_engines)) {
        if (scope.engine == engine)
            return;
    }
    _engines.append({engine, engine->newQObject(this)});
    connect(engine, &QObject::destroyed, this, [this] {
        _engines.removeIf([](const EngineScope &scope) { return scope.engine.isNull(); });
    });
}

bool L10n::hasQmlContext() const
{
    for (const EngineScope &scope : _engines) {
        if (!scope.engine.isNull())
            return true;
    }
    return false;
}

QString L10n::languageCode() const
{
    return _controller.languageCode();
}

const AppLocalizations &L10n::messages() const
{
    return _controller.messages();
}

const AppLocalizations &L10n::trackedMessages() const
{
    // The QML engine records the properties a binding reads, but not what an invokable's result
    // depends on. Reading languageCode through each engine's wrapper while the binding runs
    // records it as a dependency, so the binding is evaluated again when the language changes.
    for (const EngineScope &scope : _engines) {
        if (!scope.engine.isNull())
            scope.self.property(QStringLiteral("languageCode"));
    }
    return _controller.messages();
}

} // namespace wendro::l10n
