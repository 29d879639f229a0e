/*
 * Serves a list of entries, fixed at construction, to QML views. A delegate uses the names from
 * roleNames, which stand for the role numbers data switches on; a new role has to be added in
 * both. As the items never change, no change signals are sent.
 */
#include "navigation_entry_model.h"

namespace wendro::shell {

NavigationEntryModel::NavigationEntryModel(std::vector<AppNavigationItem> items, QObject *parent)
    : QAbstractListModel(parent), _items(std::move(items))
{
}

int NavigationEntryModel::rowCount(const QModelIndex &parent) const
{
    // The list is flat: a valid parent is a row, and rows have no children.
    return parent.isValid() ? 0 : static_cast<int>(_items.size());
}

QVariant NavigationEntryModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= rowCount())
        return {};
    const AppNavigationItem &item = _items[static_cast<std::size_t>(index.row())];
    switch (role) {
    case RouteRole:
        // The same number routeNamed returns, so QML can compare the two.
        return static_cast<int>(item.id);
    case NameRole:
        return item.route;
    case LabelRole:
        return navigationLabelKey(item.navigationLabel);
    case ShortLabelRole:
        return navigationShortLabelKey(item.navigationLabel);
    case IconRole:
        return item.icon;
    case SelectedIconRole:
        return selectedIcon(item.route);
    default:
        return {};
    }
}

QHash<int, QByteArray> NavigationEntryModel::roleNames() const
{
    return {{RouteRole, "route"},       {NameRole, "name"},  {LabelRole, "labelKey"},
            {ShortLabelRole, "shortLabelKey"}, {IconRole, "glyph"}, {SelectedIconRole, "selectedGlyph"}};
}

int NavigationEntryModel::routeNamed(const QString &name) const
{
    for (const AppNavigationItem &item : _items) {
        if (item.route == name)
            return static_cast<int>(item.id);
    }
    // Reached for an empty list too.
    return -1;
}

} // namespace wendro::shell
