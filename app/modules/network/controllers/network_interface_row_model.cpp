#include "network_interface_row_model.h"

namespace wendro::network {

int NetworkInterfaceRowModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(_rows.size());
}

QVariant NetworkInterfaceRowModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= _rows.size())
        return {};
    const NetworkInterfaceRow &row = _rows.at(index.row());
    switch (role) {
    case NameRole:
        return row.name;
    case KindRole:
        return row.kind;
    case DetailsRole:
        return row.details;
    case ActiveRole:
        return row.active;
    case BadgeRole:
        return row.badge;
    default:
        return {};
    }
}

QHash<int, QByteArray> NetworkInterfaceRowModel::roleNames() const
{
    return {{NameRole, "name"}, {KindRole, "kind"}, {DetailsRole, "details"}, {ActiveRole, "active"}, {BadgeRole, "badge"}};
}

void NetworkInterfaceRowModel::setRows(QList<NetworkInterfaceRow> rows)
{
    if (rows == _rows)
        return;
    beginResetModel();
    _rows = std::move(rows);
    endResetModel();
}

} // namespace wendro::network
