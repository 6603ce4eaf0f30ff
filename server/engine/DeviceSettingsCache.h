#pragma once
// The per-device settings cache: each device the user configured is kept as
// its whole DEVICE_DETAILS record in the profile ("ServerSetting",
// "Device#<n>", with "DevCacheSize" entries) and recognised by its
// szInstanceId. Only the options and the nick name are ever read back.
//
// Any thread; each call reads (and a save writes) the profile. Stored records
// are never trusted: entries of another size are skipped and their strings
// are read only within their fields, terminated or not.

#include <cstdint>

#include "common/platform/Profile.h"
#include "common/protocol/Packet.h"

namespace orvex {

class CDeviceSettingsCache {
public:
    explicit CDeviceSettingsCache(CProfile& profile) : m_profile(profile) {}

    // Stores the record under its device's entry, appending one when the
    // device has none. False when the profile could not be written.
    bool SaveDeviceSettings(const DEVICE_DETAILS& record);
    // Index of the first of the first ulCount entries whose instance ID equals
    // the record's, or -1.
    int32_t FindDeviceSettings(uint32_t ulCount, const DEVICE_DETAILS& record) const;
    // Copies the stored options and nick name into the record; false (record
    // unchanged) when the device has no entry.
    bool LoadDeviceSettings(DEVICE_DETAILS& record) const;

private:
    CProfile& m_profile;
};

}  // namespace orvex
