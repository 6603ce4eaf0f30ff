/*
 * Reads the USB devices present on the machine into a fixed table of MAX_DEVICES records and keeps
 * that table in step as devices come and go. EnumerateDevices rebuilds the table,
 * FindNewlyArrivedDevice then appends one device per call, and FindRemovedDevice blanks one record
 * per call. FillDeviceDetails turns a device of the system's set into a record for all of them,
 * and the physical device object name tells one device from another. LoadOriginalDrivers works on
 * a table of its own and gives devices found bound to the stub back through CLocalDevice. The
 * methods take no lock around the shared table and its count, so calls that touch them must not
 * overlap.
 */
#include "server/engine/LocalDeviceManager.h"

#include <cstring>
#include <string>

#include "common/platform/Text.h"
#include "common/protocol/Log.h"
#include "server/engine/LocalDevice.h"
#include "server/engine/ServerSettings.h"

namespace orvex {

namespace {

// Counted in UTF-16 units, not bytes: the buffer of 260 units is 520 bytes, which is what sizeof
// passes to the property read.
constexpr uint32_t kLocationUnits = 260;

// Changes A to Z alone, whatever the locale; other characters pass through as they are.
std::u16string LowerAscii(std::u16string text) {
    for (char16_t& c : text)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    return text;
}

// A plain substring test in any ASCII case, so "USB Root Hub" matches, and so does a location such
// as "Port_#0002.Hub_#0003".
bool MentionsHub(const std::u16string& text) { return LowerAscii(text).find(u"hub") != std::u16string::npos; }

// The value of a DetailsText is the byte offset of that field in the record, which lets a property
// read write straight into it.
void* FieldOf(DEVICE_DETAILS& record, DetailsText field) {
    return reinterpret_cast<uint8_t*>(&record) + static_cast<uint32_t>(field);
}

// The zero fill makes each unused record read as empty text.
std::unique_ptr<DEVICE_DETAILS[]> MakeTable() {
    auto aTable = std::make_unique<DEVICE_DETAILS[]>(MAX_DEVICES);
    std::memset(aTable.get(), 0, sizeof(DEVICE_DETAILS) * MAX_DEVICES);
    return aTable;
}

}  // namespace

// The table is allocated here at full size and no method below reallocates it, so a pointer from
// GetDeviceList stays good while the contents change.
CLocalDeviceManager::CLocalDeviceManager(IServerPlatform& platform, CDeviceSettingsCache& settingsCache)
    : m_platform(platform), m_settingsCache(settingsCache), m_aDevices(MakeTable()) {}

// Gives true when every property except the location could be read and the device is not a hub. On
// false the record may be partly filled, and the caller must not count it.
bool CLocalDeviceManager::FillDeviceDetails(IDeviceInfoSet& set, const DeviceInfoEntry& entry,
                                            DEVICE_DETAILS& record) {
    LogMessage(LOG_ENUM_TRACE, "CLocalDeviceManager::FillDeviceDetails [enter]");
    bool bRetVal = false;
    // The body is a lambda so that each early return still reaches the exit trace below.
    [&] {
        // The entry may still hold what an earlier failed fill left, since callers reuse the same
        // slot.
        std::memset(&record, 0, sizeof(record));
        uint32_t ulError = set.GetDeviceRegistryProperty(entry, DeviceProperty::HardwareId,
                                                         FieldOf(record, DetailsText::HardwareId),
                                                         DEVICE_PROPERTY_FIELD_BYTES);
        if (ulError != ERROR_SUCCESS) {
            LogMessage(LOG_ENUM_ERROR,
                       "CLocalDeviceManager::FillDeviceDetails SetupDiGetDeviceRegistryProperty(SPDRP_HARDWAREID) "
                       "Failed! %X",
                       ulError);
            return;
        }
        ulError = set.GetDeviceRegistryProperty(entry, DeviceProperty::CompatibleIds,
                                                FieldOf(record, DetailsText::CompatibleId),
                                                DEVICE_PROPERTY_FIELD_BYTES);
        if (ulError != ERROR_SUCCESS) {
            LogMessage(LOG_ENUM_ERROR,
                       "CLocalDeviceManager::FillDeviceDetails SetupDiGetDeviceRegistryProperty(SPDRP_COMPATIBLEIDS) "
                       "Failed! %X",
                       ulError);
            return;
        }

        // Read into a local buffer because the record gets the location merely as a suffix of the
        // description.
        char16_t szLocation[kLocationUnits] = {};
        ulError = set.GetDeviceRegistryProperty(entry, DeviceProperty::LocationInformation, szLocation,
                                                sizeof(szLocation));
        std::u16string strLocation;
        // The one optional property: on failure the text stays empty and the fill goes on.
        if (ulError != ERROR_SUCCESS) {
            LogMessage(LOG_ENUM_ERROR,
                       "CLocalDeviceManager::FillDeviceDetails "
                       "SetupDiGetDeviceRegistryProperty(SPDRP_LOCATION_INFORMATION) Failed! %X",
                       ulError);
        } else {
            // The read may fill the buffer without a terminator.
            strLocation = ReadFixedUtf16(szLocation, kLocationUnits);
            // The usual location text names the hub, which says nothing to the user.
            if (MentionsHub(strLocation)) strLocation.clear();
        }

        ulError = set.GetDeviceRegistryProperty(entry, DeviceProperty::DeviceDesc,
                                                FieldOf(record, DetailsText::DeviceDesc),
                                                DEVICE_PROPERTY_FIELD_BYTES);
        if (ulError != ERROR_SUCCESS) {
            LogMessage(LOG_ENUM_ERROR,
                       "CLocalDeviceManager::FillDeviceDetails SetupDiGetDeviceRegistryProperty(SPDRP_DEVICEDESC) "
                       "Failed! %X",
                       ulError);
            return;
        }
        // Tested before the location is appended, so the device's own description alone decides
        // whether it is rejected as a hub.
        std::u16string strDescription = GetDetailsText(record, DetailsText::DeviceDesc);
        if (MentionsHub(strDescription)) {
            LogMessage(LOG_ENUM_ERROR, "CLocalDeviceManager::FillDeviceDetails Device is Hub! Failed!");
            return;
        }
        // "USB Input Device" at "Port 2" becomes "USB Input Device - Port 2"; with an empty
        // location the description stays as read.
        if (!strLocation.empty()) strDescription += u" - " + strLocation;
        SetDetailsText(record, DetailsText::DeviceDesc, strDescription);

        // IsDeviceNew and FindRemovedDevice compare this name, so a record without it could not be
        // tracked and the fill fails.
        ulError = set.GetDeviceRegistryProperty(entry, DeviceProperty::PhysicalDeviceObjectName,
                                                FieldOf(record, DetailsText::PdoName), DEVICE_PROPERTY_FIELD_BYTES);
        if (ulError != ERROR_SUCCESS) {
            LogMessage(LOG_ENUM_ERROR,
                       "CLocalDeviceManager::FillDeviceDetails "
                       "SetupDiGetDeviceRegistryProperty(SPDRP_PHYSICAL_DEVICE_OBJECT_NAME) Failed! %X",
                       ulError);
            return;
        }

        char16_t szInstanceId[DEVICE_INSTANCE_ID_UNITS] = {};
        // This call takes its size in units, unlike the property reads, and reports a
        // configuration manager code, hence CR_SUCCESS.
        ulError = set.GetDeviceInstanceId(entry, szInstanceId, DEVICE_INSTANCE_ID_UNITS);
        if (ulError != CR_SUCCESS) {
            LogMessage(LOG_ENUM_ERROR, "CLocalDeviceManager::FillDeviceDetails CM_Get_Device_ID_Ex Failed! %X",
                       ulError);
            return;
        }
        SetDetailsText(record, DetailsText::InstanceId, ReadFixedUtf16(szInstanceId, DEVICE_INSTANCE_ID_UNITS));

        // Comes last so that the cache gets a record with its texts filled in, and a rejected
        // device does not reach it.
        m_settingsCache.LoadDeviceSettings(record);
        bRetVal = true;
    }();
    LogMessage(LOG_ENUM_TRACE, "CLocalDeviceManager::FillDeviceDetails [exit] bRetVal=%X", bRetVal ? 1u : 0u);
    return bRetVal;
}

// Packs the accepted devices without gaps: the index moves on only after a successful fill, so if
// the second of five devices is a hub, the third overwrites its slot and nCount ends at 4. An
// empty list is still a success.
bool CLocalDeviceManager::EnumerateDevices(DEVICE_DETAILS* aDevices, int32_t& nCount) {
    LogMessage(LOG_ENUM_TRACE, "CLocalDeviceManager::EnumerateDevices [enter]");
    // Reset before the set is opened, so after a failure the caller has a count of 0 even though
    // old records may remain in the array.
    nCount = 0;
    std::unique_ptr<IDeviceInfoSet> set;
    uint32_t ulError = m_platform.DeviceTree().OpenUsbDeviceSet(DeviceSetScope::PresentOnly, set);
    if (ulError != ERROR_SUCCESS || !set) {
        LogMessage(LOG_ENUM_ERROR, "CLocalDeviceManager::EnumerateDevices SetupDiGetClassDevs Failed! %X", ulError);
        LogMessage(LOG_ENUM_TRACE, "CLocalDeviceManager::EnumerateDevices [exit] bRetVal=%X", 0u);
        return false;
    }
    DeviceInfoEntry entry;
    for (uint32_t ulMember = 0;; ++ulMember) {
        ulError = set->EnumDeviceInfo(ulMember, entry);
        if (ulError != ERROR_SUCCESS) break;
        // Checked before the fill, which would otherwise write past the end of the array.
        if (nCount >= static_cast<int32_t>(MAX_DEVICES)) {
            LogMessage(LOG_ENUM_ERROR,
                       "CLocalDeviceManager::EnumerateDevices Device list full (%d)! Further devices not listed!",
                       nCount);
            break;
        }
        if (FillDeviceDetails(*set, entry, aDevices[nCount]))
            ++nCount;
        else
            LogMessage(LOG_ENUM_ERROR, "CLocalDeviceManager::EnumerateDevices FillDeviceDetails Failed!");
    }
    // A failed fill leaves its partial record in the next free entry.
    if (nCount < static_cast<int32_t>(MAX_DEVICES)) std::memset(&aDevices[nCount], 0, sizeof(DEVICE_DETAILS));
    // Logged on each completed pass, since the loop normally ends with the enumeration's
    // end-of-list error. After a full list the code shown is 0.
    LogMessage(LOG_ENUM_ERROR, "CLocalDeviceManager::EnumerateDevices SetupDiEnumDeviceInfo Failed! %X", ulError);
    LogMessage(LOG_ENUM_TRACE, "CLocalDeviceManager::EnumerateDevices [exit] bRetVal=%X", 1u);
    return true;
}

// Rebuilds the manager's own table. Slots blanked by FindRemovedDevice are closed up, so indexes
// handed out earlier may then mean other devices.
bool CLocalDeviceManager::EnumerateDevices() { return EnumerateDevices(m_aDevices.get(), m_nCount); }

// Lends the live table, not a copy. The count includes records blanked by FindRemovedDevice, so a
// reader must expect empty ones.
void CLocalDeviceManager::GetDeviceList(int32_t& nCount, const DEVICE_DETAILS*& pDevices) const {
    nCount = m_nCount;
    pDevices = m_aDevices.get();
}

// A device is new when no record carries its object name. If the name can't be read it counts as
// known and is passed over. A blanked record no longer matches, so a device that returns under its
// old name is found again.
bool CLocalDeviceManager::IsDeviceNew(IDeviceInfoSet& set, const DeviceInfoEntry& entry) {
    uint8_t aPdoName[DEVICE_PROPERTY_FIELD_BYTES] = {};
    const uint32_t ulError =
        set.GetDeviceRegistryProperty(entry, DeviceProperty::PhysicalDeviceObjectName, aPdoName, sizeof(aPdoName));
    if (ulError != ERROR_SUCCESS) {
        LogMessage(LOG_ENUM_ERROR,
                   "CLocalDeviceManager::IsDeviceNew SetupDiGetDeviceRegistryProperty(SPDRP_PHYSICAL_DEVICE_OBJECT_NAME) "
                   "Failed! %X",
                   ulError);
        return false;
    }
    const std::u16string strPdoName = ReadFixedUtf16Bytes(aPdoName, sizeof(aPdoName));
    for (int32_t i = 0; i < m_nCount; ++i)
        if (GetDetailsText(m_aDevices[i], DetailsText::PdoName) == strPdoName) return false;
    LogMessage(LOG_ENUM_TRACE, "CLocalDeviceManager::IsDeviceNew New Device Found!");
    return true;
}

// Reports one device per call, so a caller repeats it until it gives false. With 3 records here
// and 5 in the caller's list, the device goes to m_aDevices[3] and aDeviceList[5], nDevIndex is 5,
// and the counts become 4 and 6. On false, pDevice and nDevIndex are left untouched.
bool CLocalDeviceManager::FindNewlyArrivedDevice(DEVICE_DETAILS* aDeviceList, int32_t& nDeviceCount,
                                                 DEVICE_DETAILS*& pDevice, int32_t& nDevIndex) {
    LogMessage(LOG_ENUM_TRACE, "CLocalDeviceManager::FindNewlyArrivedDevice [enter]");
    bool bRetVal = false;
    [&] {
        std::unique_ptr<IDeviceInfoSet> set;
        uint32_t ulError = m_platform.DeviceTree().OpenUsbDeviceSet(DeviceSetScope::PresentOnly, set);
        if (ulError != ERROR_SUCCESS || !set) {
            LogMessage(LOG_ENUM_ERROR, "CLocalDeviceManager::FindNewlyArrivedDevice SetupDiGetClassDevs Failed! %X",
                       ulError);
            return;
        }
        DeviceInfoEntry entry;
        for (uint32_t ulMember = 0;; ++ulMember) {
            ulError = set->EnumDeviceInfo(ulMember, entry);
            if (ulError != ERROR_SUCCESS) break;
            if (!IsDeviceNew(*set, entry)) continue;
            // Both lists only grow within one run; a full one takes no more devices.
            if (m_nCount >= static_cast<int32_t>(MAX_DEVICES) || nDeviceCount < 0 ||
                nDeviceCount >= static_cast<int32_t>(MAX_DEVICES)) {
                LogMessage(LOG_ENUM_ERROR,
                           "CLocalDeviceManager::FindNewlyArrivedDevice Device list full (%d)! Device not listed!",
                           m_nCount);
                return;
            }
            // Filled in the manager's table first, so a failure leaves the caller's list alone.
            // The search goes on, because a rejected device must not hide a later one; having no
            // record, it is tried again on the next call.
            if (!FillDeviceDetails(*set, entry, m_aDevices[m_nCount])) {
                LogMessage(LOG_ENUM_ERROR, "CLocalDeviceManager::FindNewlyArrivedDevice FillDeviceDetails Failed!");
                continue;
            }
            aDeviceList[nDeviceCount] = m_aDevices[m_nCount];
            ++m_nCount;
            // Points into the caller's list, as does the index, not into the manager's table.
            pDevice = &aDeviceList[nDeviceCount];
            nDevIndex = nDeviceCount;
            ++nDeviceCount;
            bRetVal = true;
            return;
        }
        // A fill that failed left its partial record behind.
        if (m_nCount < static_cast<int32_t>(MAX_DEVICES))
            std::memset(&m_aDevices[m_nCount], 0, sizeof(DEVICE_DETAILS));
        LogMessage(LOG_ENUM_ERROR, "CLocalDeviceManager::FindNewlyArrivedDevice SetupDiEnumDeviceInfo Failed! %X",
                   ulError);
    }();
    LogMessage(LOG_ENUM_TRACE, "CLocalDeviceManager::FindNewlyArrivedDevice [exit] bRetVal=%X", bRetVal ? 1u : 0u);
    return bRetVal;
}

// Reports one removed device per call. Its record is blanked in place and the count kept, so the
// other indexes stay valid: with A, B, C recorded and A, C present, nDevIndex is 1 and C stays at
// 2.
bool CLocalDeviceManager::FindRemovedDevice(int32_t& nDevIndex) {
    LogMessage(LOG_ENUM_TRACE, "CLocalDeviceManager::FindRemovedDevice [enter]");
    bool bRetVal = false;
    [&] {
        std::unique_ptr<DEVICE_DETAILS[]> aPresent = MakeTable();
        int32_t nPresent = 0;
        // Goes to a separate table, since the old records are needed for the comparison. A failed
        // enumeration ends the search here; otherwise its empty list would make every device look
        // removed.
        if (!EnumerateDevices(aPresent.get(), nPresent)) return;
        for (int32_t j = 0; j < m_nCount; ++j) {
            const std::u16string strPdoName = GetDetailsText(m_aDevices[j], DetailsText::PdoName);
            // Blanked by an earlier call. Without this skip the same index would be reported again
            // and again, and a caller looping until false would not finish.
            if (strPdoName.empty()) continue;
            bool bPresent = false;
            for (int32_t k = 0; k < nPresent && !bPresent; ++k)
                bPresent = GetDetailsText(aPresent[k], DetailsText::PdoName) == strPdoName;
            if (bPresent) continue;
            std::memset(&m_aDevices[j], 0, sizeof(DEVICE_DETAILS));
            nDevIndex = j;
            bRetVal = true;
            return;
        }
    }();
    LogMessage(LOG_ENUM_TRACE, "CLocalDeviceManager::FindRemovedDevice [exit] bRetVal=%X", bRetVal ? 1u : 0u);
    return bRetVal;
}

// Works from a fresh snapshot and leaves the manager's table as it is. The result tells whether
// the enumeration succeeded, not how each reload went.
bool CLocalDeviceManager::LoadOriginalDrivers() {
    LogMessage(LOG_ENUM_TRACE, "CLocalDeviceManager::LoadOriginalDrivers [enter]");
    std::unique_ptr<DEVICE_DETAILS[]> aPresent = MakeTable();
    int32_t nPresent = 0;
    const bool bRetVal = EnumerateDevices(aPresent.get(), nPresent);
    if (!bRetVal) {
        LogMessage(LOG_ENUM_ERROR, "CLocalDeviceManager::LoadOriginalDrivers [error] EnumerateDevices Failed!");
    } else {
        for (int32_t i = 0; i < nPresent; ++i) {
            if (GetDetailsText(aPresent[i], DetailsText::DeviceDesc) != STUB_DEVICE_DESCRIPTION) continue;
            // A short-lived object made from the snapshot's record, which it copies; it is neither
            // bound nor opened here, just used for the restore. Passing true re-enumerates the
            // tree so that the device comes back with its own driver.
            CLocalDevice device(m_platform, &aPresent[i]);
            device.ReloadOriginalDriver(true);
        }
    }
    LogMessage(LOG_ENUM_TRACE, "CLocalDeviceManager::LoadOriginalDrivers [exit] bRetVal=%X", bRetVal ? 1u : 0u);
    return bRetVal;
}

}  // namespace orvex
