#include "common/desktop/Administrator.h"

#include <unistd.h>

#include <atomic>

#include "common/platform/SystemGroup.h"

namespace orvex {

namespace {

std::atomic<bool> g_bOverridden{false};
std::atomic<uid_t> g_overrideUid{0};

}  // namespace

bool IsAdministrator() {
    if (g_bOverridden.load()) return g_overrideUid.load() == 0;
    if (geteuid() == 0) return true;
    // The package's group holds the rights the machine's drivers need (usbfs
    // nodes, the vhci helper), so its members pass as root does.
    const std::optional<gid_t> gid = LookUpGroup();
    return gid && ProcessHasGroup(*gid);
}

CEffectiveUidOverride::CEffectiveUidOverride(uid_t uid)
    : m_bHadPrevious(g_bOverridden.load()), m_previousUid(g_overrideUid.load()) {
    g_overrideUid.store(uid);
    g_bOverridden.store(true);
}

CEffectiveUidOverride::~CEffectiveUidOverride() {
    g_overrideUid.store(m_previousUid);
    g_bOverridden.store(m_bHadPrevious);
}

}  // namespace orvex
