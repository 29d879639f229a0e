#pragma once

#include <QObject>

class QQuickView;

namespace wendro::shell {

class AppBinding;

// The application root: runs the composition root at its first build, installs the route
// table and the toast settings, loads the root QML into the host's view and shows /home.
// A language change needs no reload here: every text binding reads the current messages; the
// toast settings are restored as at the first build.
class MyApp : public QObject {
    Q_OBJECT

public:
    static constexpr const char *kRootUrl = "qrc:/Wendro/Shell/MyApp.qml";
    static constexpr const char *kImportPath = "qrc:/";

    explicit MyApp(AppBinding &binding, QObject *parent = nullptr);
    void run(QQuickView *view);

private:
    AppBinding &_binding;
};

} // namespace wendro::shell
