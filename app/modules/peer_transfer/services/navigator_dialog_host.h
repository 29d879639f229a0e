#pragma once

// The navigation layer's modal dialogs: shown over whatever page is current, in the window's
// overlay, and counted while open, so that a prompt can tell that another dialog of the
// navigation layer is showing. Dialogs opened directly through the toolkit are not counted.
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QVariantMap>

class QQmlEngine;
class QQuickItem;

namespace wendro::peer_transfer {

class NavigatorDialogHost : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    // The engine that makes the dialogs and the item they are shown over (the window's root
    // item); until then no dialog can be shown.
    void attach(QQmlEngine *engine, QQuickItem *parentItem);

    bool hasOpenDialog() const { return _openDialogs > 0; }
    int openDialogCount() const { return _openDialogs; }

    // Makes the dialog (a Popup) from `component` with these initial properties and opens it;
    // it counts as open until close() or its destruction. Null when it cannot be made (no
    // window attached, or the component fails; the reason is logged).
    QObject *open(const QUrl &component, const QVariantMap &properties);
    // Makes and opens a dialog (a Popup) as the toolkit shows one directly: it is not counted,
    // and it deletes itself once closed. Null when it cannot be made (the reason is logged).
    QObject *show(const QUrl &component, const QVariantMap &properties);
    // Closes and deletes a dialog that open() gave; a dialog already gone is ignored.
    void close(QObject *dialog);

Q_SIGNALS:
    void openDialogCountChanged();

private:
    QObject *make(const QUrl &component, const QVariantMap &properties);
    void forget(QObject *dialog);

    QPointer<QQmlEngine> _engine;
    QPointer<QQuickItem> _parentItem;
    QList<QObject *> _dialogs;
    int _openDialogs = 0;
};

} // namespace wendro::peer_transfer
