/*
 * Turns the drawings compiled into the program into icons and pixmaps for the tree, the window,
 * the dialogs and the About box. Each function that loads a drawing registers the resources first,
 * because a :/client/ path finds nothing until then.
 */
#include "client/app/ClientIcons.h"

#include "client/app/core/ClientDeviceController.h"

// Q_INIT_RESOURCE must be used outside any namespace, so this wrapper stands outside orvex.
static void InitClientQrc() { Q_INIT_RESOURCE(client); }

namespace orvex {
namespace {

QPixmap Render(const QString& strPath, int nSize) {
    return QIcon(strPath).pixmap(nSize, nSize);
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
    // aNames is indexed by the image number; one out of range, such as 7, becomes the plain device
    // image.
    if (nImage < TREE_IMAGE_ROOT || nImage > TREE_IMAGE_HELD) nImage = TREE_IMAGE_DEVICE;
    QIcon icon;
    icon.addPixmap(Render(QStringLiteral(":/client/%1.svg").arg(QLatin1String(aNames[nImage])), 16));
    icon.addPixmap(Render(QStringLiteral(":/client/%1.svg").arg(QLatin1String(aNames[nImage])), 32));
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
