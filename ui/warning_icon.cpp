/*
 * Builds a warning-sign pixmap at a logical size and device pixel ratio. It uses the style icon
 * when the icon offers a drawing at least as wide as the needed device pixels; otherwise it paints
 * a triangle sign into a transparent pixmap at that resolution.
 */
#include "ui/warning_icon.h"

#include <QPainter>
#include <QPainterPath>
#include <cmath>

namespace {

// A yellow triangle with a dark edge and an exclamation mark, in a box of size layout pixels.
void PaintWarningSign(QPainter& painter, qreal size) {
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal margin = size / 16;
    QPainterPath triangle;
    triangle.moveTo(size / 2, margin);
    triangle.lineTo(size - margin, size - margin * 1.5);
    triangle.lineTo(margin, size - margin * 1.5);
    triangle.closeSubpath();
    painter.setPen(
        QPen(QColor(0x80, 0x60, 0x00), size / 24, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(QColor(0xFF, 0xD4, 0x2A));
    painter.drawPath(triangle);

    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
    const qreal stroke = size / 10;
    painter.drawRoundedRect(QRectF(size / 2 - stroke / 2, size * 0.34, stroke, size * 0.32),
                            stroke / 3, stroke / 3);
    painter.drawEllipse(QPointF(size / 2, size * 0.77), stroke * 0.6, stroke * 0.6);
}

}  // namespace

QPixmap WarningIconPixmap(const QIcon& styleIcon, int size, qreal ratio) {
    // Device pixels per side, rounded: size 32 at ratio 1.5 gives 48.
    const int device = static_cast<int>(std::lround(size * ratio));
    // An icon with no listed sizes falls through to painting.
    for (const QSize& available : styleIcon.availableSizes()) {
        if (available.width() >= device) {
            return styleIcon.pixmap(QSize(size, size), ratio);
        }
    }
    QPixmap pixmap(device, device);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    // The pixmap's ratio makes the painter scale these logical coordinates to device pixels.
    PaintWarningSign(painter, size);
    return pixmap;
}
