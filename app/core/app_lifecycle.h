#pragma once

// The application's lifecycle states and where their changes come from.
#include <QObject>
#include <QString>

namespace wendro::core {

enum class AppLifecycleState { resumed, inactive, hidden, paused, detached };

// "resumed", "inactive", "hidden", "paused" or "detached".
QString appLifecycleStateName(AppLifecycleState state);

// Reports every change of the application's lifecycle state.
class AppLifecycleSource : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

Q_SIGNALS:
    void stateChanged(wendro::core::AppLifecycleState state);
};

// Follows QGuiApplication's application state: active is resumed, inactive is inactive,
// hidden is hidden and suspended is paused. The detached state never comes from Qt; the
// window's close path reports it.
class GuiApplicationLifecycleSource : public AppLifecycleSource {
    Q_OBJECT

public:
    explicit GuiApplicationLifecycleSource(QObject *parent = nullptr);

    static AppLifecycleState fromApplicationState(Qt::ApplicationState state);
};

} // namespace wendro::core
