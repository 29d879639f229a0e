#pragma once

#include <QAbstractListModel>
#include <QByteArray>
#include <QList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

namespace wendro::device_groups {

// A list the device groups page repeats over: each row is a map whose keys are the roles. The
// owner names the roles once, at construction, and documents them where it declares the list;
// a key a row lacks reads as undefined.
class DeviceGroupRowModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("the device groups controller fills it")
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    explicit DeviceGroupRowModel(QList<QByteArray> roles, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int count() const { return static_cast<int>(_rows.size()); }
    const QList<QVariantMap> &rows() const { return _rows; }
    // Replaces every row; nothing happens when the rows are equal to the ones shown.
    void replace(QList<QVariantMap> rows);

Q_SIGNALS:
    void countChanged();

private:
    QList<QByteArray> _roles;
    QList<QVariantMap> _rows;
};

} // namespace wendro::device_groups
