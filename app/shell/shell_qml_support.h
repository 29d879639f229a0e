/*
 * Hands QML entry models that are made together with the singleton, and computes the highlight
 * anew from the routes passed to each call. No selection is stored here, so the caller has to pass
 * the current routes again whenever they change.
 */
#pragma once

// QML access to the shell's navigation entries and selection rules.

#include "navigation_entry_model.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace wendro::shell {

class AppNavigation : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(wendro::shell::NavigationEntryModel *primaryItems READ primaryItems CONSTANT)
    Q_PROPERTY(wendro::shell::NavigationEntryModel *toolItems READ toolItems CONSTANT)
    Q_PROPERTY(wendro::shell::NavigationEntryModel *moreMenuItems READ moreMenuItems CONSTANT)

public:
    explicit AppNavigation(QObject *parent = nullptr);

    NavigationEntryModel *primaryItems() const { return _primary; }
    NavigationEntryModel *toolItems() const { return _tools; }
    NavigationEntryModel *moreMenuItems() const { return _moreMenu; }

    // An empty selectedRoute means "none": the current route is highlighted.
    Q_INVOKABLE int selectedIndex(const QString &currentRoute, const QString &selectedRoute) const;
    // Asked once per entry with that entry's own route. A tool matching the current route comes
    // before the primary route.
    Q_INVOKABLE bool isSideEntrySelected(const QString &entryRoute, const QString &currentRoute,
                                         const QString &selectedRoute) const;

private:
    // Set once in the constructor, which is what lets the properties be CONSTANT.
    NavigationEntryModel *_primary;
    NavigationEntryModel *_tools;
    NavigationEntryModel *_moreMenu;
};

} // namespace wendro::shell
