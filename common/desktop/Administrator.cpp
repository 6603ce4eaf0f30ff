#include "common/desktop/Administrator.h"

#include <unistd.h>

#include <atomic>

namespace orvex {

namespace {

std::atomic<bool> g_bOverridden{false};
std::atomic<uid_t> g_overrideUid{0};

}  // namespace

bool IsAdministrator() {
    const uid_t uid = g_bOverridden.load() ? g_overrideUid.load() : geteuid();
    return uid == 0;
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
