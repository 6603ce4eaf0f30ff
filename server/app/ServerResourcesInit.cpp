#include "server/app/ServerResourcesInit.h"

#include <QtGlobal>

#include "server/app/ServerResources.h"

// Q_INIT_RESOURCE names a function outside any namespace.
static void InitOrvexServerResources() { Q_INIT_RESOURCE(orvex_server); }

namespace orvex {

void InitServerResources() {
    // The resources live in a static library, where nothing else would keep them linked.
    static const bool bDone = (InitOrvexServerResources(), true);
    (void)bDone;
}

ABOUT_BOX ServerAboutBox() {
    InitServerResources();
    return {QStringLiteral("About Orvex-Server"), QStringLiteral("Orvex-Server  Version"), QIcon(kAppIconPath), 1013,
            1014};
}

}  // namespace orvex
