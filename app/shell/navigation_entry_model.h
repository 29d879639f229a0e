#pragma once

#include "app_navigation.h"

#include <QAbstractListModel>
#include <QtQml/qqmlregistration.h>

#include <vector>

namespace wendro::shell {

// A fixed list of navigation entries for a shell repeater. Each row has the roles `route` (an
// AppRoutes value), `name` (its name), `labelKey` and `shortLabelKey` (message keys), `glyph` and
// `selectedGlyph` (icon names).
class NavigationEntryModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("navigation entries come from AppNavigation")

public:
    enum Role { RouteRole = Qt::UserRole + 1, NameRole, LabelRole, ShortLabelRole, IconRole, SelectedIconRole };

    explicit NavigationEntryModel(std::vector<AppNavigationItem> items, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // The route of the entry named `name`; -1 when no entry has that name.
    Q_INVOKABLE int routeNamed(const QString &name) const;

private:
    std::vector<AppNavigationItem> _items;
};

} // namespace wendro::shell
