#include "qr_code_item.h"

#include <QPainter>
#include <QQuickWindow>

#include <qrencode.h>

#include <cmath>
#include <memory>

namespace wendro::lan_share {

QrCodeMatrix encodeQrCode(const QString &text)
{
    QrCodeMatrix matrix;
    if (text.isEmpty())
        return matrix;
    const QByteArray bytes = text.toUtf8();
    // Version 0 asks for the smallest version that holds the data; byte mode keeps the text as
    // it is (a link is case sensitive).
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(int(bytes.size()), reinterpret_cast<const unsigned char *>(bytes.constData()), 0, QR_ECLEVEL_M),
        &QRcode_free);
    if (!code)
        return matrix;
    matrix.size = code->width;
    matrix.dark.resize(qsizetype(code->width) * code->width);
    for (int i = 0; i < code->width * code->width; ++i)
        matrix.dark[i] = (code->data[i] & 1) != 0;
    return matrix;
}

QImage renderQrCode(const QrCodeMatrix &matrix, int modulePixels)
{
    const int side = (matrix.size + 2 * QrCodeItem::kQuietZoneModules) * modulePixels;
    QImage image(side, side, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    for (int y = 0; y < matrix.size; ++y) {
        for (int x = 0; x < matrix.size; ++x) {
            if (matrix.at(x, y))
                painter.fillRect((x + QrCodeItem::kQuietZoneModules) * modulePixels,
                                 (y + QrCodeItem::kQuietZoneModules) * modulePixels, modulePixels, modulePixels,
                                 Qt::black);
        }
    }
    return image;
}

QrCodeItem::QrCodeItem(QQuickItem *parent) : QQuickPaintedItem(parent)
{
    setAntialiasing(false);
    setFillColor(Qt::white);
}

void QrCodeItem::setText(const QString &text)
{
    if (text == _text)
        return;
    _text = text;
    _matrix = encodeQrCode(text);
    Q_EMIT textChanged();
    update();
}

void QrCodeItem::paint(QPainter *painter)
{
    if (_matrix.size == 0)
        return;
    // Whole device pixels per module, the symbol centred in the item.
    const qreal ratio = window() ? window()->effectiveDevicePixelRatio() : 1.0;
    const int devicePixels = int(std::floor(std::min(width(), height()) * ratio));
    const int modules = _matrix.size + 2 * kQuietZoneModules;
    const int modulePixels = std::max(1, devicePixels / modules);
    const QImage image = renderQrCode(_matrix, modulePixels);
    const qreal side = image.width() / ratio;
    painter->drawImage(QRectF((width() - side) / 2, (height() - side) / 2, side, side), image);
}

} // namespace wendro::lan_share
