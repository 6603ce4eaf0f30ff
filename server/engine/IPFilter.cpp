#include "server/engine/IPFilter.h"

#include <algorithm>
#include <optional>

#include "common/protocol/AddressText.h"

#include "server/engine/ServerSettings.h"

namespace orvex {

namespace {

char16_t FoldCase(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

bool EqualsNoCase(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) { return FoldCase(x) == FoldCase(y); });
}

// An entry matches an address when both are addresses and name the same one
// in the normal form (so "::ffff:10.0.0.1" and "10.0.0.1", or "2001:DB8::1"
// and "2001:db8:0::1", are one address), or else when the texts are equal
// without regard to case: a host name never equals a peer's numeric address.
bool Contains(const std::vector<std::u16string>& list, std::u16string_view strAddress) {
    const std::optional<std::u16string> strNormal = NormaliseAddressText(strAddress);
    return std::any_of(list.begin(), list.end(), [&](const std::u16string& strEntry) {
        if (strNormal) {
            const std::optional<std::u16string> strEntryNormal = NormaliseAddressText(strEntry);
            if (strEntryNormal) return *strEntryNormal == *strNormal;
        }
        return EqualsNoCase(strEntry, strAddress);
    });
}

}  // namespace

std::vector<uint8_t> CIPFilterPropertyPage::BuildListBlock(const std::vector<std::u16string>& list) {
    std::u16string strText;
    for (const std::u16string& strEntry : list) {
        strText += strEntry;
        strText += u'=';
    }
    std::vector<uint8_t> vecBlock;
    vecBlock.reserve((strText.size() + 1) * 2);
    for (char16_t c : strText) {
        vecBlock.push_back(static_cast<uint8_t>(c));
        vecBlock.push_back(static_cast<uint8_t>(c >> 8));
    }
    vecBlock.push_back(0);
    vecBlock.push_back(0);
    return vecBlock;
}

std::vector<std::u16string> CIPFilterPropertyPage::ParseListBlock(const std::vector<uint8_t>& vecBlock) {
    std::vector<std::u16string> list;
    std::u16string strRun;
    // Needs both bytes of a unit, so an odd last byte is ignored.
    for (size_t i = 0; i + 1 < vecBlock.size(); i += 2) {
        const auto c = static_cast<char16_t>(vecBlock[i] | (vecBlock[i + 1] << 8));
        if (c == 0) break;
        if (c == u'=') {
            if (!strRun.empty()) list.push_back(std::move(strRun));
            // A moved-from string has an unspecified value; clear makes it empty for the next run.
            strRun.clear();
        } else {
            strRun += c;
        }
    }
    return list;
}

void CIPFilterPropertyPage::LoadIPFilter() {
    std::lock_guard lock(m_lock);
    m_nFilterMode = static_cast<int32_t>(
        m_profile.GetInt(PROFILE_SECTION_IP_FILTER, PROFILE_VALUE_FILTER_STATUS, IPFILTER_DISABLED));
    const std::vector<uint8_t> vecAllowed = m_profile.GetBinary(PROFILE_SECTION_IP_FILTER, PROFILE_VALUE_ALLOWED_LIST);
    // A saved empty list is a block of two zero bytes, not an empty one, so it clears the list
    // here. Only a missing or zero-length value leaves the list as it was.
    if (!vecAllowed.empty()) m_allowedList = ParseListBlock(vecAllowed);
    const std::vector<uint8_t> vecBlocked = m_profile.GetBinary(PROFILE_SECTION_IP_FILTER, PROFILE_VALUE_BLOCKED_LIST);
    if (!vecBlocked.empty()) m_blockedList = ParseListBlock(vecBlocked);
}

void CIPFilterPropertyPage::SaveIPFilter() {
    std::lock_guard lock(m_lock);
    m_profile.WriteInt(PROFILE_SECTION_IP_FILTER, PROFILE_VALUE_FILTER_STATUS, static_cast<uint32_t>(m_nFilterMode));
    m_profile.WriteBinary(PROFILE_SECTION_IP_FILTER, PROFILE_VALUE_ALLOWED_LIST, BuildListBlock(m_allowedList));
    m_profile.WriteBinary(PROFILE_SECTION_IP_FILTER, PROFILE_VALUE_BLOCKED_LIST, BuildListBlock(m_blockedList));
}

bool CIPFilterPropertyPage::IsAddressAllowedLocked(std::u16string_view strAddress) const {
    switch (m_nFilterMode) {
        case IPFILTER_BLOCK:
            return !Contains(m_blockedList, strAddress);
        case IPFILTER_ALLOW_ONLY:
            return Contains(m_allowedList, strAddress);
        // Any mode but the two filtering ones admits every address, also an unknown number read
        // from the profile.
        default:
            return true;
    }
}

bool CIPFilterPropertyPage::IsAddressAllowed(std::u16string_view strAddress) {
    std::lock_guard lock(m_lock);
    return IsAddressAllowedLocked(strAddress);
}

bool CIPFilterPropertyPage::IsConnectionAllowed(SOCKET connection) {
    std::lock_guard lock(m_lock);
    // Tested first so that an unreadable peer address refuses nobody while the filter is off.
    if (m_nFilterMode != IPFILTER_BLOCK && m_nFilterMode != IPFILTER_ALLOW_ONLY) return true;
    char16_t szAddress[PEER_ADDRESS_UNITS] = {};
    if (!CNetworkManager::GetPeerAddress(connection, szAddress)) return false;
    // The conversion to a string view below searches for the NUL, so one is put at the end of the
    // array.
    szAddress[PEER_ADDRESS_UNITS - 1] = 0;
    return IsAddressAllowedLocked(szAddress);
}

int32_t CIPFilterPropertyPage::GetFilterMode() {
    std::lock_guard lock(m_lock);
    return m_nFilterMode;
}

void CIPFilterPropertyPage::SetFilterMode(int32_t nMode) {
    std::lock_guard lock(m_lock);
    m_nFilterMode = nMode;
}

std::vector<std::u16string> CIPFilterPropertyPage::GetBlockedList() {
    std::lock_guard lock(m_lock);
    return m_blockedList;
}

std::vector<std::u16string> CIPFilterPropertyPage::GetAllowedList() {
    std::lock_guard lock(m_lock);
    return m_allowedList;
}

void CIPFilterPropertyPage::SetBlockedList(std::vector<std::u16string> list) {
    std::lock_guard lock(m_lock);
    m_blockedList = std::move(list);
}

void CIPFilterPropertyPage::SetAllowedList(std::vector<std::u16string> list) {
    std::lock_guard lock(m_lock);
    m_allowedList = std::move(list);
}

}  // namespace orvex
