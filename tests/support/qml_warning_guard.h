#pragma once

// The QML warnings printed while a guard lives, for the page tests and the whole-program driver.
#include <QLatin1String>
#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace wendro::test {

// Collects the warnings the QML engine prints (bindings, type errors, missing properties) from
// its construction to its destruction. Nested guards share one list.
class QmlWarningGuard {
public:
    QmlWarningGuard()
    {
        if (s_depth++ == 0) {
            s_lines.clear();
            s_previous = qInstallMessageHandler(&QmlWarningGuard::handle);
        }
    }
    ~QmlWarningGuard()
    {
        if (--s_depth == 0)
            qInstallMessageHandler(s_previous);
    }
    QmlWarningGuard(const QmlWarningGuard &) = delete;
    QmlWarningGuard &operator=(const QmlWarningGuard &) = delete;

    static QStringList lines() { return s_lines; }
    static void clear() { s_lines.clear(); }

    // Whether a message comes from QML: a location in a QML file, the engine's own category, or
    // a message that names a QML type ("QML Image: …").
    static bool isQmlWarning(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        if (type != QtWarningMsg && type != QtCriticalMsg)
            return false;
        const QLatin1String category(context.category ? context.category : "");
        return category == QLatin1String("qml") || category == QLatin1String("js") || category.startsWith(QLatin1String("qt.qml")) ||
               message.contains(QLatin1String(".qml:")) || message.contains(QLatin1String("qrc:/")) ||
               message.contains(QLatin1String("QML"));
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        if (isQmlWarning(type, context, message))
            s_lines.append(message);
        if (s_previous)
            s_previous(type, context, message);
    }

    static inline int s_depth = 0;
    static inline QStringList s_lines;
    static inline QtMessageHandler s_previous = nullptr;
};

} // namespace wendro::test
