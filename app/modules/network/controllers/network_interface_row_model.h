#pragma once

// The interface rows of the diagnostics page, one per listed interface in ranking order.
#include <QAbstractListModel>
#include <QList>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace wendro::network {

struct NetworkInterfaceRow {
    QString name;
    // The kind's own name: "wifi", "ethernet", "vpn", "virtual", "mobile" or "other".
    QString kind;
    // The kind label, " · " and every address joined by "、".
    QString details;
    // The row of the interface the dropdown's value stands for.
    bool active = false;
    // "review" (needs attention), "auto" or "current" (an active row), or empty.
    QString badge;

    bool operator==(const NetworkInterfaceRow &other) const = default;
};

// Roles, read by the page's row delegate:
//   name     (string)  the interface name
//   kind     (string)  NetworkInterfaceRow::kind
//   details  (string)  NetworkInterfaceRow::details
//   active   (bool)    NetworkInterfaceRow::active
//   badge    (string)  NetworkInterfaceRow::badge
class NetworkInterfaceRowModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("the network diagnostics controller owns it")

public:
    enum Role { NameRole = Qt::UserRole + 1, KindRole, DetailsRole, ActiveRole, BadgeRole };

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    const QList<NetworkInterfaceRow> &rows() const { return _rows; }
    // Replaces the rows; the model is reset only when they differ.
    void setRows(QList<NetworkInterfaceRow> rows);

private:
    QList<NetworkInterfaceRow> _rows;
};

} // namespace wendro::network
