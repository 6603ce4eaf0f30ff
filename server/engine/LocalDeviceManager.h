#pragma once
// The USB devices present on the server machine, one DEVICE_DETAILS record
// each: full enumeration, detection of one newly arrived and of one removed
// device, and the start-up return of stub-bound devices to their own drivers.
//
// No lock of its own: the framework's Init and the owner's (view's) thread
// use it, one at a time. Records are kept in a fixed table of MAX_DEVICES
// entries that nothing writes past; removed devices leave cleared holes, so
// an index names one device for the whole run.

#include <cstdint>
#include <memory>

#include "common/protocol/Packet.h"
#include "server/engine/DeviceSettingsCache.h"
#include "server/platform/ServerPlatform.h"

namespace orvex {

class CLocalDeviceManager {
public:
    CLocalDeviceManager(IServerPlatform& platform, CDeviceSettingsCache& settingsCache);
    CLocalDeviceManager(const CLocalDeviceManager&) = delete;
    CLocalDeviceManager& operator=(const CLocalDeviceManager&) = delete;

    // Fills aDevices (MAX_DEVICES records) with every present device that may
    // be listed; false only when the device set cannot be opened. Devices
    // beyond the table are left out with a log line.
    bool EnumerateDevices(DEVICE_DETAILS* aDevices, int32_t& nCount);
    // The same into the manager's own list.
    bool EnumerateDevices();
    // One record for one member of a set; false when it must not be listed.
    bool FillDeviceDetails(IDeviceInfoSet& set, const DeviceInfoEntry& entry, DEVICE_DETAILS& record);
    void GetDeviceList(int32_t& nCount, const DEVICE_DETAILS*& pDevices) const;
    // True when the member's physical device object name is not among the
    // first m_nCount records.
    bool IsDeviceNew(IDeviceInfoSet& set, const DeviceInfoEntry& entry);
    // Takes the first present device that is new, stores it and appends a copy
    // to aDeviceList (MAX_DEVICES records, nDeviceCount filled); gives the
    // copy and its index. False when none is new or a table is full.
    bool FindNewlyArrivedDevice(DEVICE_DETAILS* aDeviceList, int32_t& nDeviceCount, DEVICE_DETAILS*& pDevice,
                                int32_t& nDevIndex);
    // The first known device no longer present: its index, its record cleared.
    bool FindRemovedDevice(int32_t& nDevIndex);
    // Gives devices a previous run left on the stub driver back to their own
    // drivers; the result is the enumeration's.
    bool LoadOriginalDrivers();

private:
    IServerPlatform& m_platform;
    CDeviceSettingsCache& m_settingsCache;
    int32_t m_nCount = 0;
    std::unique_ptr<DEVICE_DETAILS[]> m_aDevices;  // MAX_DEVICES, zeroed
};

}  // namespace orvex
