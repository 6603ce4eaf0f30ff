/*
 * Keeps the fault rules that tests add and tells a simulated step whether to fail. Take uses the
 * first rule that fits, in the order added, and counts it for Made; one mutex guards rules and
 * counts.
 */
#include "sim/server/SimFaults.h"

namespace orvex::sim {

void CSimFaults::Add(const SimFaultRule& rule) {
    std::lock_guard lock(m_mutex);
    m_vecRules.push_back(rule);
}

void CSimFaults::Clear() {
    std::lock_guard lock(m_mutex);
    // The counts behind Made are kept.
    m_vecRules.clear();
}

bool CSimFaults::Take(SimStep eStep, uint32_t ulDetail, std::u16string_view strInstanceId, uint32_t& ulError) {
    std::lock_guard lock(m_mutex);
    for (auto it = m_vecRules.begin(); it != m_vecRules.end(); ++it) {
        if (it->eStep != eStep) continue;
        if (it->ulDetail != SIM_ANY_DETAIL && it->ulDetail != ulDetail) continue;
        if (!it->strInstanceId.empty() && it->strInstanceId != strInstanceId) continue;
        ulError = it->ulError;
        // With nTimes 2 the first match leaves 1 and the second erases the rule. The iterator is
        // not used after that.
        if (it->nTimes != SIM_FAIL_ALWAYS && --it->nTimes <= 0) m_vecRules.erase(it);
        bool bCounted = false;
        for (auto& [step, count] : m_vecMade) {
            if (step == eStep) {
                ++count;
                bCounted = true;
            }
        }
        if (!bCounted) m_vecMade.emplace_back(eStep, 1);
        return true;
    }
    return false;
}

uint32_t CSimFaults::Made(SimStep eStep) const {
    std::lock_guard lock(m_mutex);
    for (const auto& [step, count] : m_vecMade)
        if (step == eStep) return count;
    return 0;
}

}  // namespace orvex::sim
