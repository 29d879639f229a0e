/*
 * Translates Qt's application states into the application's own lifecycle states and gives those
 * their text names. The source subscribes to QGuiApplication when constructed, and each change
 * passes through fromApplicationState before stateChanged is emitted.
 */
#include "app_lifecycle.h"

#include <QGuiApplication>

namespace wendro::core {

QString appLifecycleStateName(AppLifecycleState state)
{
    switch (state) {
    case AppLifecycleState::resumed:
        return QStringLiteral("resumed");
    case AppLifecycleState::inactive:
        return QStringLiteral("inactive");
    case AppLifecycleState::hidden:
        return QStringLiteral("hidden");
    case AppLifecycleState::paused:
        return QStringLiteral("paused");
    case AppLifecycleState::detached:
        return QStringLiteral("detached");
    }
    // Reached only by a value outside the enumerators; with no default case, compilers can warn
    // about a state left out above.
    return QStringLiteral("unknown");
}

GuiApplicationLifecycleSource::GuiApplicationLifecycleSource(QObject *parent) : AppLifecycleSource(parent)
{
    // Without a QGuiApplication the cast gives null and nothing is ever emitted, so the
    // application object must exist first.
    if (auto *application = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        connect(application, &QGuiApplication::applicationStateChanged, this,
                [this](Qt::ApplicationState state) { Q_EMIT stateChanged(fromApplicationState(state)); });
    }
}

AppLifecycleState GuiApplicationLifecycleSource::fromApplicationState(Qt::ApplicationState state)
{
    switch (state) {
    case Qt::ApplicationActive:
        return AppLifecycleState::resumed;
    case Qt::ApplicationInactive:
        return AppLifecycleState::inactive;
    case Qt::ApplicationHidden:
        return AppLifecycleState::hidden;
    case Qt::ApplicationSuspended:
        return AppLifecycleState::paused;
    }
    return AppLifecycleState::inactive;
}

} // namespace wendro::core
