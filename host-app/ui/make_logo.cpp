// Draws the program logo (300 x 300, transparent background) into a PNG file.
// Build target: vexal-make-logo (not part of the default build); the result is
// kept in the tree as logo.png.
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <cstdio>

int main(int argc, char **argv) {
    QGuiApplication app(argc, argv);
    const char *out = argc > 1 ? argv[1] : "logo.png";
    QImage img(300, 300, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);

    // Rounded square with a diagonal blue-to-teal gradient.
    QLinearGradient bg(0, 0, 300, 300);
    bg.setColorAt(0.0, QColor(0x1F, 0x5F, 0xD1));
    bg.setColorAt(1.0, QColor(0x16, 0xA0, 0x85));
    p.setPen(Qt::NoPen);
    p.setBrush(bg);
    p.drawRoundedRect(QRectF(10, 10, 280, 280), 64, 64);

    // Two screens: the technician's (back) and the user's (front).
    p.setBrush(QColor(255, 255, 255, 90));
    p.drawRoundedRect(QRectF(58, 62, 130, 92), 14, 14);
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(104, 108, 140, 100), 14, 14);
    p.drawRoundedRect(QRectF(156, 208, 36, 20), 4, 4);
    p.drawRoundedRect(QRectF(132, 226, 84, 12), 6, 6);

    // A bold Z on the front screen.
    QPainterPath z;
    z.moveTo(140, 126);
    z.lineTo(208, 126);
    z.lineTo(208, 140);
    z.lineTo(162, 176);
    z.lineTo(208, 176);
    z.lineTo(208, 190);
    z.lineTo(140, 190);
    z.lineTo(140, 176);
    z.lineTo(186, 140);
    z.lineTo(140, 140);
    z.closeSubpath();
    p.setBrush(QColor(0x1F, 0x5F, 0xD1));
    p.drawPath(z);

    // Three dots: the link between the two screens.
    p.setBrush(Qt::white);
    for (int i = 0; i < 3; ++i)
        p.drawEllipse(QPointF(62 + i * 16, 186), 5.5, 5.5);
    p.end();

    if (!img.save(out, "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", out);
        return 1;
    }
    return 0;
}
