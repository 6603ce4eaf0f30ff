/*
 * Keeps device records in the profile as numbered binary values next to a count, and finds them
 * again by instance ID. Finding and loading take the same path: StoredEntryIndexes lists the
 * usable indexes in ascending order, ReadEntry fetches each record and SameInstance compares it,
 * so the lowest matching index wins. Saving asks FindDeviceSettings whether to overwrite or
 * append, and raises the count only after the record is written.
 */
#include "server/engine/DeviceSettingsCache.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "server/engine/ServerSettings.h"

namespace orvex {

namespace {

std::string EntryName(uint32_t ulIndex) {
    return std::string(PROFILE_VALUE_DEVICE_PREFIX) + std::to_string(ulIndex);
}

// Folds ASCII letters only. The sizes are compared first because std::equal reads b for as many
// characters as a has.
bool EqualsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
               return lower(x) == lower(y);
           });
}

// The entry indexes below ulCount that the section holds, ascending. Walking
// the names present rather than 0 .. count - 1 keeps a damaged count (say
// 0xFFFFFFFF) from turning every enumeration into billions of reads.
std::vector<uint32_t> StoredEntryIndexes(const CProfile& profile, uint32_t ulCount) {
    std::vector<uint32_t> vecIndexes;
    const std::string_view prefix = PROFILE_VALUE_DEVICE_PREFIX;
    for (const std::string& strName : profile.GetValueNames(PROFILE_SECTION_SERVER)) {
        if (strName.size() <= prefix.size() || !EqualsNoCase(std::string_view(strName).substr(0, prefix.size()), prefix))
            continue;
        const std::string_view digits = std::string_view(strName).substr(prefix.size());
        // "Device#07" would parse as 7, yet EntryName(7) makes "Device#7", which is another value.
        // A lone "0" passes.
        if (digits.size() > 1 && digits[0] == '0') continue;  // not a name "%d" makes
        uint32_t ulIndex = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ulIndex);
        // from_chars stops at the first character that is no digit, so "12x" is caught by the end
        // test and a number beyond 32 bits by ec. With a count of 3 only 0, 1 and 2 stay.
        if (ec != std::errc() || end != digits.data() + digits.size() || ulIndex >= ulCount) continue;
        vecIndexes.push_back(ulIndex);
    }
    std::sort(vecIndexes.begin(), vecIndexes.end());
    // Names that differ only in case, such as "device#1" and "Device#1", give the same index
    // twice; unique needs the sort before it.
    vecIndexes.erase(std::unique(vecIndexes.begin(), vecIndexes.end()), vecIndexes.end());
    return vecIndexes;
}

// The stored record of an entry, when it is exactly one record long.
bool ReadEntry(const CProfile& profile, uint32_t ulIndex, DEVICE_DETAILS& stored) {
    const std::vector<uint8_t> vecValue = profile.GetBinary(PROFILE_SECTION_SERVER, EntryName(ulIndex));
    // Checked before the copy, which reads exactly this many bytes.
    if (vecValue.size() != DEVICE_DETAILS_SIZE) return false;
    std::memcpy(&stored, vecValue.data(), DEVICE_DETAILS_SIZE);
    return true;
}

bool SameInstance(const DEVICE_DETAILS& a, const DEVICE_DETAILS& b) {
    return GetDetailsText(a, DetailsText::InstanceId) == GetDetailsText(b, DetailsText::InstanceId);
}

}  // namespace

int32_t CDeviceSettingsCache::FindDeviceSettings(uint32_t ulCount, const DEVICE_DETAILS& record) const {
    DEVICE_DETAILS stored;
    for (uint32_t ulIndex : StoredEntryIndexes(m_profile, ulCount)) {
        if (!ReadEntry(m_profile, ulIndex, stored)) continue;
        // The result is signed and -1 means none, so an index above INT32_MAX is reported as -1
        // too.
        if (SameInstance(stored, record)) return ulIndex <= INT32_MAX ? static_cast<int32_t>(ulIndex) : -1;
    }
    return -1;
}

bool CDeviceSettingsCache::SaveDeviceSettings(const DEVICE_DETAILS& record) {
    const uint32_t ulCount = m_profile.GetInt(PROFILE_SECTION_SERVER, PROFILE_VALUE_DEV_CACHE_SIZE, 0);
    uint32_t ulIndex = ulCount;
    bool bNewEntry = true;
    if (ulCount != 0) {
        const int32_t nFound = FindDeviceSettings(ulCount, record);
        if (nFound >= 0) {
            ulIndex = static_cast<uint32_t>(nFound);
            bNewEntry = false;
        }
    }
    // A count at its limit cannot grow; wrapping it to 0 would hide every entry.
    if (bNewEntry && ulCount == UINT32_MAX) return false;
    const auto* pBytes = reinterpret_cast<const uint8_t*>(&record);
    bool bOk = m_profile.WriteBinary(PROFILE_SECTION_SERVER, EntryName(ulIndex),
                                     std::span<const uint8_t>(pBytes, DEVICE_DETAILS_SIZE));
    // With a count of 3 a new record goes to index 3 and the count becomes 4. If the count cannot
    // be written, that record stays outside the counted range, and the next append overwrites it.
    if (bOk && bNewEntry)
        bOk = m_profile.WriteInt(PROFILE_SECTION_SERVER, PROFILE_VALUE_DEV_CACHE_SIZE, ulCount + 1);
    return bOk;
}

bool CDeviceSettingsCache::LoadDeviceSettings(DEVICE_DETAILS& record) const {
    const uint32_t ulCount = m_profile.GetInt(PROFILE_SECTION_SERVER, PROFILE_VALUE_DEV_CACHE_SIZE, 0);
    DEVICE_DETAILS stored;
    for (uint32_t ulIndex : StoredEntryIndexes(m_profile, ulCount)) {
        if (!ReadEntry(m_profile, ulIndex, stored)) continue;
        if (!SameInstance(stored, record)) continue;
        // Read within the field and written back terminated, whatever was stored.
        SetDetailsText(record, DetailsText::NickName, GetDetailsText(stored, DetailsText::NickName));
        record.bAutoShare = stored.bAutoShare;
        record.bDenySharing = stored.bDenySharing;
        record.bInactivityTimeout = stored.bInactivityTimeout;
        record.usTimeoutMinutes = stored.usTimeoutMinutes;
        return true;
    }
    return false;
}

}  // namespace orvex
