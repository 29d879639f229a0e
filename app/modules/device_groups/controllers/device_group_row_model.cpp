/*
 * Serves rows that are maps through the list-model interface: a role number becomes a position in
 * the role names, and that name is the key looked up in the row.
 */
#include "device_group_row_model.h"

namespace wendro::device_groups {

DeviceGroupRowModel::DeviceGroupRowModel(QList<QByteArray> roles, QObject *parent)
    : QAbstractListModel(parent), _roles(std::move(roles))
{
}

int DeviceGroupRowModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : count();
}

QVariant DeviceGroupRowModel::data(const QModelIndex &index, int role) const
{
    // Roles count up from Qt::UserRole + 1, so UserRole + 3 is column 2; Qt::DisplayRole comes out
    // negative and reads as an invalid value.
    const int column = role - Qt::UserRole - 1;
    if (!index.isValid() || index.row() < 0 || index.row() >= count() || column < 0 || column >= _roles.size())
        return {};
    return _rows.at(index.row()).value(QString::fromLatin1(_roles.at(column)));
}

QHash<int, QByteArray> DeviceGroupRowModel::roleNames() const
{
    QHash<int, QByteArray> names;
    for (int i = 0; i < _roles.size(); ++i)
        names.insert(Qt::UserRole + 1 + i, _roles.at(i));
    return names;
}

void DeviceGroupRowModel::replace(QList<QVariantMap> rows)
{
    if (rows == _rows)
        return;
    // Compared before the move below overwrites the old rows.
    const bool countChanges = rows.size() != _rows.size();
    beginResetModel();
    _rows = std::move(rows);
    endResetModel();
    if (countChanges)
        Q_EMIT countChanged();
}

} // namespace wendro::device_groups
