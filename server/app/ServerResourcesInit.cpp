#include "server/app/ServerResourcesInit.h"

#include <QtGlobal>

// Q_INIT_RESOURCE names a function outside any namespace.
static void InitOrvexServerResources() { Q_INIT_RESOURCE(orvex_server); }

namespace orvex {

void InitServerResources() {
    // The resources live in a static library, where nothing else would keep them linked.
    static const bool bDone = (InitOrvexServerResources(), true);
    (void)bDone;
}

}  // namespace orvex
