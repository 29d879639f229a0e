#include "network_finding_list_model.h"

namespace wendro::network {

int NetworkFindingListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(_findings.size());
}

QVariant NetworkFindingListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= _findings.size())
        return {};
    const NetworkFinding &finding = _findings.at(index.row());
    switch (role) {
    case KindRole:
        return networkFindingKindName(finding.kind);
    case TitleRole:
        return finding.title;
    case DetailRole:
        return finding.detail;
    default:
        return {};
    }
}

QHash<int, QByteArray> NetworkFindingListModel::roleNames() const
{
    return {{KindRole, "kind"}, {TitleRole, "title"}, {DetailRole, "detail"}};
}

void NetworkFindingListModel::setFindings(QList<NetworkFinding> findings)
{
    if (findings == _findings)
        return;
    beginResetModel();
    _findings = std::move(findings);
    endResetModel();
}

} // namespace wendro::network
