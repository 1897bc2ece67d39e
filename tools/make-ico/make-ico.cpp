// Builds the program icon for the Windows resource from a picture:
//
//   make-ico <picture> <output.ico> [size]
//
// The icon holds one image of size x size pixels (150 unless given), 24 bits
// per pixel, with an empty AND mask: the picture is scaled to that size if it
// is not already, and laid on white, so the icon is fully opaque.
//
// Image data: a 40-byte BITMAPINFOHEADER (height counting the XOR and AND
// bitmaps together), the colour rows bottom-up as BGR padded to 4 bytes, then
// the mask rows, all zero, padded to 4 bytes. For 150 x 150 that is
// 40 + 150 * 452 + 150 * 20 = 70,840 bytes, after the 6-byte directory and its
// one 16-byte entry.

#include <QColor>
#include <QCoreApplication>
#include <QFile>
#include <QImage>
#include <QPainter>

#include <cstdio>

namespace {

void put16(QByteArray& out, quint16 v)
{
    out.append(char(v & 0xFF));
    out.append(char(v >> 8));
}

void put32(QByteArray& out, quint32 v)
{
    for (int i = 0; i < 4; ++i) out.append(char((v >> (8 * i)) & 0xFF));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: make-ico <picture> <output.ico> [size]\n");
        return 2;
    }
    const int size = argc == 4 ? QByteArray(argv[3]).toInt() : 150;
    if (size < 1 || size > 255) {
        std::fprintf(stderr, "make-ico: size must be 1 to 255\n");
        return 2;
    }
    QImage source(QString::fromLocal8Bit(argv[1]));
    if (source.isNull()) {
        std::fprintf(stderr, "make-ico: cannot read %s\n", argv[1]);
        return 1;
    }
    if (source.size() != QSize(size, size))
        source = source.scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);

    QImage picture(size, size, QImage::Format_RGB32);
    picture.fill(Qt::white);
    {
        QPainter painter(&picture);
        painter.drawImage(0, 0, source);
    }

    const int colourStride = (size * 3 + 3) / 4 * 4;
    const int maskStride = ((size + 7) / 8 + 3) / 4 * 4;
    const quint32 imageBytes = 40 + quint32(size) * (colourStride + maskStride);

    QByteArray out;
    // ICONDIR
    put16(out, 0);
    put16(out, 1);  // icon
    put16(out, 1);  // one image
    // ICONDIRENTRY
    out.append(char(size));
    out.append(char(size));
    out.append(char(0));  // no palette
    out.append(char(0));
    put16(out, 1);   // planes
    put16(out, 24);  // bits per pixel
    put32(out, imageBytes);
    put32(out, 6 + 16);
    // BITMAPINFOHEADER
    put32(out, 40);
    put32(out, quint32(size));
    put32(out, quint32(size * 2));
    put16(out, 1);
    put16(out, 24);
    put32(out, 0);  // BI_RGB
    put32(out, imageBytes - 40);
    put32(out, 0);
    put32(out, 0);
    put32(out, 0);
    put32(out, 0);
    for (int y = size - 1; y >= 0; --y) {
        const QRgb* line = reinterpret_cast<const QRgb*>(picture.constScanLine(y));
        QByteArray row;
        for (int x = 0; x < size; ++x) {
            row.append(char(qBlue(line[x])));
            row.append(char(qGreen(line[x])));
            row.append(char(qRed(line[x])));
        }
        row.append(QByteArray(colourStride - row.size(), '\0'));
        out.append(row);
    }
    out.append(QByteArray(qsizetype(size) * maskStride, '\0'));

    QFile file(QString::fromLocal8Bit(argv[2]));
    if (!file.open(QIODevice::WriteOnly) || file.write(out) != out.size()) {
        std::fprintf(stderr, "make-ico: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
