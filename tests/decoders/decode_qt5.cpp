// Test-only decoder: reads PCX files with Qt 5's QImageReader (see
// decode_main.h). Qt itself has no PCX reader; the KDE image format plugins
// (Debian's kimageformat-plugins) provide it.
#include "decode_main.h"

#include <QCoreApplication>
#include <QImage>
#include <QImageReader>

// Reads `path` with QImageReader, converted to QImage::Format_RGB888.
bool decode_file(const char* path, Decoded* out, std::string* message) {
    QImageReader reader(QString::fromLocal8Bit(path));
    QImage image;
    if (!reader.read(&image)) {
        *message = "QImageReader: " + reader.errorString().toStdString();
        return false;
    }
    QImage rgb = image.convertToFormat(QImage::Format_RGB888);
    if (rgb.isNull() || !size_decoded(size_t(rgb.width()), size_t(rgb.height()), out, message)) {
        if (message->empty()) *message = "empty image";
        return false;
    }
    for (size_t y = 0; y < out->rows; ++y)
        std::memcpy(out->rgb.data() + y * out->cols * 3, rgb.constScanLine(int(y)), out->cols * 3);
    return true;
}

int main(int argc, char** argv) {
    // The application object sets up the plugin search path.
    QCoreApplication app(argc, argv);
    return decode_main(argc, argv);
}
