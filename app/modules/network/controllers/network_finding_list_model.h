#pragma once

// The findings of the diagnostics page, in the order the controller derives them.
#include "modules/network/domain/network_finding.h"

#include <QAbstractListModel>
#include <QList>
#include <QtQml/qqmlregistration.h>

namespace wendro::network {

// Roles, read by the page's finding delegate:
//   kind    (string)  "confirmed", "possible" or "resolved"
//   title   (string)  the finding's title
//   detail  (string)  the finding's detail
class NetworkFindingListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("the network diagnostics controller owns it")

public:
    enum Role { KindRole = Qt::UserRole + 1, TitleRole, DetailRole };

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    const QList<NetworkFinding> &findings() const { return _findings; }
    // Replaces the findings; the model is reset only when they differ.
    void setFindings(QList<NetworkFinding> findings);

private:
    QList<NetworkFinding> _findings;
};

} // namespace wendro::network
