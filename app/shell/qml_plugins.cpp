// The application's QML modules are static plug-ins linked into this library.
#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(Wendro_ShellPlugin)
Q_IMPORT_QML_PLUGIN(Wendro_L10nPlugin)
