#include "client/app/ClientIcons.h"

#include <QImage>
#include <QPainter>

#include "client/app/core/ClientDeviceController.h"

static void InitClientQrc() { Q_INIT_RESOURCE(client); }

namespace orvex {
namespace {

QPixmap Render(const QString& strPath, int nSize) {
    return QIcon(strPath).pixmap(nSize, nSize);
}

QPixmap Tinted(const QPixmap& source, bool bDisabled) {
    QImage image = source.toImage().convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y) {
        QRgb* pLine = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const QRgb c = pLine[x];
            const int a = qAlpha(c);
            if (bDisabled) {
                const int g = 128 + qGray(c) / 3;
                pLine[x] = qRgba(g, g, g, a * 3 / 4);
            } else {
                pLine[x] = qRgba(qMin(255, qRed(c) + 40), qMin(255, qGreen(c) + 40), qMin(255, qBlue(c) + 40), a);
            }
        }
    }
    return QPixmap::fromImage(image);
}

}  // namespace

void InitClientResources() {
    static const bool bDone = (InitClientQrc(), true);
    (void)bDone;
}

QIcon ClientAppIcon() {
    InitClientResources();
    return QIcon(QStringLiteral(":/client/app.svg"));
}

QIcon TreeImage(int nImage) {
    InitClientResources();
    static const char* const aNames[] = {"root", "server", "device", "device-connected", "device-held"};
    if (nImage < TREE_IMAGE_ROOT || nImage > TREE_IMAGE_HELD) nImage = TREE_IMAGE_DEVICE;
    QIcon icon;
    icon.addPixmap(Render(QStringLiteral(":/client/%1.svg").arg(QLatin1String(aNames[nImage])), 16));
    icon.addPixmap(Render(QStringLiteral(":/client/%1.svg").arg(QLatin1String(aNames[nImage])), 32));
    return icon;
}

QIcon ToolbarImage(const char* pszName) {
    InitClientResources();
    const QPixmap normal = Render(QStringLiteral(":/client/%1.svg").arg(QLatin1String(pszName)), 32);
    QIcon icon;
    icon.addPixmap(normal, QIcon::Normal);
    icon.addPixmap(Tinted(normal, false), QIcon::Active);
    icon.addPixmap(Tinted(normal, true), QIcon::Disabled);
    return icon;
}

QPixmap DialogBanner(const char* pszName) {
    InitClientResources();
    return QIcon(QStringLiteral(":/client/%1.svg").arg(QLatin1String(pszName))).pixmap(QSize(64, 96));
}

ABOUT_BOX ClientAboutBox() {
    return {QStringLiteral("About Orvex-Client"), QStringLiteral("Orvex-Client Version"), ClientAppIcon(), 1003, 1004};
}

}  // namespace orvex
