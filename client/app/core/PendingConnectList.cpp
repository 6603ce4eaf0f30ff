/*
 * Finds entries by a linear search of one vector of instance IDs, compared exactly, letter case
 * included. The toggle adds an ID only when the search misses, so no ID is listed twice and Remove
 * can stop at the first match.
 */
#include "client/app/core/PendingConnectList.h"

#include <algorithm>

namespace orvex {

bool CPendingConnectList::IsConnectWhenAvailable(std::string_view strInstanceId) const {
    return std::find(m_aPendingConnect.begin(), m_aPendingConnect.end(), strInstanceId) != m_aPendingConnect.end();
}

int CPendingConnectList::ToggleConnectWhenAvailable(std::string_view strInstanceId) {
    const auto it = std::find(m_aPendingConnect.begin(), m_aPendingConnect.end(), strInstanceId);
    if (it != m_aPendingConnect.end()) {
        m_aPendingConnect.erase(it);
        return 1;
    }
    // Stores a copy, so the caller's text need not outlive the call.
    m_aPendingConnect.emplace_back(strInstanceId);
    return 0;
}

void CPendingConnectList::Remove(std::string_view strInstanceId) {
    const auto it = std::find(m_aPendingConnect.begin(), m_aPendingConnect.end(), strInstanceId);
    if (it != m_aPendingConnect.end()) m_aPendingConnect.erase(it);
}

}  // namespace orvex
