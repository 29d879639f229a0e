#pragma once

// QML access to the shell's navigation entries, selection rules and byte sizes.

#include <QObject>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace wendro::shell {

class AppNavigation : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    // Each entry: {route, label (message key), icon, selectedIcon}.
    Q_PROPERTY(QVariantList primaryItems READ primaryItems CONSTANT)
    Q_PROPERTY(QVariantList toolItems READ toolItems CONSTANT)

public:
    explicit AppNavigation(QObject *parent = nullptr) : QObject(parent) {}

    QVariantList primaryItems() const;
    QVariantList toolItems() const;

    Q_INVOKABLE bool isPrimaryRoute(const QString &route) const;
    // An empty selectedRoute means "none": the current route is highlighted.
    Q_INVOKABLE int selectedIndex(const QString &currentRoute, const QString &selectedRoute) const;
    Q_INVOKABLE bool isSideEntrySelected(const QString &entryRoute, const QString &currentRoute,
                                         const QString &selectedRoute) const;
    Q_INVOKABLE QString selectedIcon(const QString &route) const;
    Q_INVOKABLE QString formatByteSize(qint64 bytes) const;
};


} // namespace wendro::shell
