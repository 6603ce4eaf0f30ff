#pragma once
// The administrator check: on this platform the rights of the local
// Administrators group are those of the superuser, so the program counts as
// elevated when its effective user id is 0, or when it holds the "orvex"
// group that the package gives the usbfs nodes and the vhci helper
// (common/platform/SystemGroup.h).
//
// Any thread; never blocks.

#include <sys/types.h>

namespace orvex {

bool IsAdministrator();

// For tests: while alive, IsAdministrator answers from this effective user id
// alone (0 or not) instead of the process's. Overrides nest; install and remove them on one
// thread while no other thread asks.
class CEffectiveUidOverride {
public:
    explicit CEffectiveUidOverride(uid_t uid);
    ~CEffectiveUidOverride();
    CEffectiveUidOverride(const CEffectiveUidOverride&) = delete;
    CEffectiveUidOverride& operator=(const CEffectiveUidOverride&) = delete;

private:
    bool m_bHadPrevious;
    uid_t m_previousUid;
};

}  // namespace orvex
