#pragma once

// A QR code drawn as square black modules on white: error-correction level M, the smallest
// symbol version that holds the text, a quiet zone of four modules and a whole number of device
// pixels per module, so that the code stays sharp at any size and scale.
#include <QImage>
#include <QQuickPaintedItem>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace wendro::lan_share {

// The modules of one symbol, row by row; empty when the text cannot be encoded.
struct QrCodeMatrix {
    int size = 0;
    QList<bool> dark;
    bool at(int x, int y) const { return dark[y * size + x]; }
};

QrCodeMatrix encodeQrCode(const QString &text);

// The symbol with its quiet zone at `modulePixels` pixels per module.
QImage renderQrCode(const QrCodeMatrix &matrix, int modulePixels);

class QrCodeItem : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    // Modules per side without the quiet zone; 0 while there is nothing to draw.
    Q_PROPERTY(int moduleCount READ moduleCount NOTIFY textChanged)

public:
    static constexpr int kQuietZoneModules = 4;

    explicit QrCodeItem(QQuickItem *parent = nullptr);

    QString text() const { return _text; }
    void setText(const QString &text);
    int moduleCount() const { return _matrix.size; }

    void paint(QPainter *painter) override;

Q_SIGNALS:
    void textChanged();

private:
    QString _text;
    QrCodeMatrix _matrix;
};

} // namespace wendro::lan_share
