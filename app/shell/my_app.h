#pragma once

#include <QObject>

class QQuickView;

namespace wendro::shell {

class AppBinding;

// The application root: loads the root QML into the host's view and runs the composition root
// at its first build.
class MyApp : public QObject {
    Q_OBJECT

public:
    static constexpr const char *kRootUrl = "qrc:/Wendro/Shell/MyApp.qml";

    explicit MyApp(AppBinding &binding, QObject *parent = nullptr);
    void run(QQuickView *view);

private:
    AppBinding &_binding;
};

} // namespace wendro::shell
