#pragma once

// The text of the Quick Text field as typed, held outside the view so that the controller can
// read and clear it; the field binds its text here and gives up the keyboard focus on request.
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace wendro::peer_transfer {

class QuickTextEditor : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The Quick Text editor belongs to the device-transfer controller")
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    Q_PROPERTY(bool disposed READ disposed NOTIFY disposedChanged)

public:
    using QObject::QObject;

    const QString &text() const { return _text; }
    void setText(const QString &text)
    {
        if (_disposed || text == _text)
            return;
        _text = text;
        Q_EMIT textChanged();
    }
    void clear() { setText(QString()); }
    // Asks the field to drop the keyboard focus.
    void releaseFocus()
    {
        if (!_disposed)
            Q_EMIT focusReleaseRequested();
    }
    bool disposed() const { return _disposed; }
    // From now on the editor ignores edits.
    void dispose()
    {
        if (_disposed)
            return;
        _disposed = true;
        Q_EMIT disposedChanged();
    }

Q_SIGNALS:
    void textChanged();
    void disposedChanged();
    void focusReleaseRequested();

private:
    QString _text;
    bool _disposed = false;
};

} // namespace wendro::peer_transfer
