#include "server/engine/ServerDeviceController.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "common/platform/Text.h"
#include "common/protocol/Log.h"
#include "server/engine/ServerSettings.h"
#include "server/platform/ServerPlatform.h"

namespace orvex {

namespace {

// Key for recognising a device that comes back: its new arrival gets another index, so the
// pending, failed and unshared lists compare this text instead. Two devices with the same first
// hardware ID are the same to these lists.
std::u16string FirstHardwareId(const DEVICE_DETAILS& record) {
    return GetDetailsText(record, DetailsText::HardwareId);
}

}  // namespace

// The notification is installed before Init starts the engine, so the first connection change
// already reaches OnDeviceStatus.
CServerDeviceController::CServerDeviceController(IServerPlatform& platform, IServerDeviceObserver& observer,
                                                 const SERVER_FRAMEWORK_OPTIONS& options)
    : m_observer(observer), m_serverFramework(platform, options) {
    m_serverFramework.SetDevStatusNotify([this] { OnDeviceStatus(); });
}

CServerDeviceController::~CServerDeviceController() {
    // Jobs come first: one still running could mark its device shared after the loop below had
    // copied the list, and that device would stay bound.
    ReapShareJobs(true);
    // Items() gives a copy, so m_itemsMutex is free during UnShareDevice, which may detach a
    // client and report back through OnDeviceStatus, where the same mutex is taken.
    for (const DEV_INFO& item : Items())
        if (item.bShared) m_serverFramework.UnShareDevice(item.uchDeviceId);
    std::lock_guard lock(m_itemsMutex);
    m_aItems.clear();
}

// ---- Start-up ------------------------------------------------------------------------------

bool CServerDeviceController::Init() {
    if (!m_serverFramework.Init()) {
        LogMessage(LOG_VIEW_ERROR, "COrvexServerView::EnumerateDevices ServerFramework Init Failed!");
        return false;
    }
    const int32_t nCount = m_serverFramework.GetDeviceCount();
    if (nCount == 0) {
        LogMessage(LOG_VIEW_TRACE, "COrvexServerView::EnumerateDevices No device detected!");
        return true;
    }
    DEVICE_DETAILS record;
    // An index without a record is skipped but the numbering is kept: with records at 0 and 2, the
    // items carry the indexes 0 and 2, not 0 and 1.
    for (int32_t i = 0; i < nCount; ++i)
        if (m_serverFramework.GetDeviceRecord(i, record)) InsertDevice(record, i);
    // A second pass, so the whole list is shown before the first job begins to re-bind devices.
    // StartShareJob also needs the item to exist, and does nothing for an index that was skipped
    // above.
    for (int32_t i = 0; i < nCount; ++i)
        if (m_serverFramework.GetDeviceRecord(i, record) && record.bAutoShare) StartShareJob(i, true);
    return true;
}

std::u16string CServerDeviceController::RootItemText() {
    std::u16string strText = u"My Computer";
    char szHost[HOST_NAME_MAX + 1] = {};
    // The size passed leaves out the last byte, which stays zero, so the name is terminated even
    // when it is cut. If the call fails, the text is plain "My Computer". For host "srv" and port
    // 5000 it becomes "My Computer (\\srv : 5000)".
    if (gethostname(szHost, sizeof(szHost) - 1) == 0) {
        const uint32_t ulPort =
            m_serverFramework.Profile().GetInt(PROFILE_SECTION_SERVER, PROFILE_VALUE_PORT, DEFAULT_SERVER_PORT);
        strText += u" (\\\\" + Utf8ToUtf16(szHost) + u" : " + Utf8ToUtf16(std::to_string(ulPort)) + u")";
    }
    return strText;
}

// The item is in the list before the observer hears of it, and the lock is released by then, so
// the observer can look the item up from inside its callback.
void CServerDeviceController::InsertDevice(const DEVICE_DETAILS& record, int32_t nDevIndex) {
    {
        std::lock_guard lock(m_itemsMutex);
        DEV_INFO item;
        item.nDevIndex = nDevIndex;
        m_aItems.push_back(item);
    }
    m_observer.OnDeviceInserted(nDevIndex, record);
}

// The caller holds m_itemsMutex and drops the pointer before releasing it, since an insertion or
// removal may move the vector's elements.
DEV_INFO* CServerDeviceController::FindItemLocked(int32_t nDevIndex) {
    for (DEV_INFO& item : m_aItems)
        if (item.nDevIndex == nDevIndex) return &item;
    return nullptr;
}

const DEV_INFO* CServerDeviceController::FindItemLocked(int32_t nDevIndex) const {
    for (const DEV_INFO& item : m_aItems)
        if (item.nDevIndex == nDevIndex) return &item;
    return nullptr;
}

std::u16string CServerDeviceController::PeerShown(uint8_t uchDeviceId) {
    std::u16string strPeer;
    m_serverFramework.GetDevicePeerName(uchDeviceId, strPeer);
    // Its client lost the connection: the device waits for it to come back.
    if (m_serverFramework.IsDeviceHeld(uchDeviceId)) strPeer += u", held while it reconnects";
    return strPeer;
}

std::vector<DEV_INFO> CServerDeviceController::Items() const {
    std::lock_guard lock(m_itemsMutex);
    return m_aItems;
}

// Copies the item out, so the caller works on a snapshot that may be outdated by the time it is
// used. The output is untouched when the index is not listed.
bool CServerDeviceController::GetItem(int32_t nDevIndex, DEV_INFO& item) const {
    std::lock_guard lock(m_itemsMutex);
    const DEV_INFO* pItem = FindItemLocked(nDevIndex);
    if (!pItem) return false;
    item = *pItem;
    return true;
}

void CServerDeviceController::ShowItemState(int32_t nDevIndex, int32_t nState, const std::u16string& strPeer,
                                            bool bForce) {
    uint8_t uchDeviceId = 0;
    {
        std::lock_guard lock(m_itemsMutex);
        DEV_INFO* pItem = FindItemLocked(nDevIndex);
        if (!pItem) return;
        // Repeated reports stop here. OnDeviceStatus walks the whole list when one device changes,
        // so with five items and one new client, four calls end at this line and one reaches the
        // observer. bForce passes it for a redraw whose state is the same but whose record
        // changed.
        if (!bForce && pItem->nShownState == nState && pItem->strShownPeer == strPeer) return;
        pItem->nShownState = nState;
        pItem->strShownPeer = strPeer;
        // Taken in the same hold as the state, so the observer gets the ID that belonged to the
        // item at that moment.
        uchDeviceId = pItem->uchDeviceId;
    }
    m_observer.OnItemStateChanged(nDevIndex, nState, uchDeviceId, strPeer);
}

// ---- Share jobs ----------------------------------------------------------------------------

bool CServerDeviceController::Share(int32_t nDevIndex) {
    {
        std::lock_guard lock(m_itemsMutex);
        const DEV_INFO* pItem = FindItemLocked(nDevIndex);
        // A second job for a device being shared would bind it twice.
        if (!pItem || pItem->bShared || pItem->bSharePending) return false;
    }
    DEVICE_DETAILS record;
    // The record is read after the item check and without m_itemsMutex. StartShareJob repeats the
    // item check, because this lock was released in between.
    if (!m_serverFramework.GetDeviceRecord(nDevIndex, record)) return false;
    if (record.bDenySharing) {
        m_observer.OnShareDenied(nDevIndex);
        return false;
    }
    m_observer.OnProgress(SGUI_STATUS_SHARING);
    StartShareJob(nDevIndex, false);
    return true;
}

void CServerDeviceController::StartShareJob(int32_t nDevIndex, bool bAuto) {
    {
        std::lock_guard lock(m_itemsMutex);
        DEV_INFO* pItem = FindItemLocked(nDevIndex);
        if (!pItem || pItem->bShared || pItem->bSharePending) return;
        // Set in the same hold as the test, so of two calls for one device the second sees the
        // mark and starts nothing.
        pItem->bSharePending = true;
    }
    // Joins the threads of jobs already done, so the list does not grow with each share of a long
    // run.
    ReapShareJobs(false);
    auto pJob = std::make_unique<SHARE_JOB>();
    pJob->nDevIndex = nDevIndex;
    pJob->bAuto = bAuto;
    // The reference stays valid after the move: the list takes over the pointer, and the job
    // itself does not change its address. It lives until ReapShareJobs has joined its thread.
    SHARE_JOB& job = *pJob;
    {
        std::lock_guard lock(m_jobsMutex);
        m_aShareJobs.push_back(std::move(pJob));
    }
    // When no thread could be started, nobody else would clear the pending mark and the device
    // could not be shared again. Setting bDone lets the next reap drop the job.
    if (!job.thread.Start([this, &job] { ShareDeviceThread(job); })) {
        {
            std::lock_guard lock(m_itemsMutex);
            if (DEV_INFO* pItem = FindItemLocked(nDevIndex)) pItem->bSharePending = false;
        }
        job.bDone.store(true);
    }
}

// Runs one share from start to end on the job's thread. The share mutex is held from before the
// device is entered as pending until its outcome is stored in the item, so other jobs wait here
// and at most one binding made by a job is under way.
void CServerDeviceController::ShareDeviceThread(SHARE_JOB& job) {
    m_observer.OnProgress(SGUI_STATUS_SHARING);
    CTimedMutex& shareMutex = m_serverFramework.ShareMutex();
    shareMutex.Lock();
    DEVICE_DETAILS record;
    // Zeroed so that a failed read leaves an empty hardware ID, which is tested before it is put
    // among the failed shares.
    std::memset(&record, 0, sizeof(record));
    m_serverFramework.GetDeviceRecord(job.nDevIndex, record);
    const uint32_t ulWaitMs = m_serverFramework.Timings().ulListLockWaitMs;
    {
        // The entry must be there before ShareDevice: binding makes the device reappear under the
        // stub driver, and OnDeviceArrival recognises that arrival by this entry. The wait is
        // bounded, and the share goes on even when the lock was not obtained.
        CTimedLock pending(m_serverFramework.PendingMutex(), ulWaitMs);
        if (pending.Owns())
            m_aSharePending.push_back(SHARE_PENDING{record});
        else
            LogMessage(LOG_VIEW_ERROR, "COrvexServerView::ShareDeviceThread Wait(m_hPendingMutex) Failed!");
    }
    uint8_t uchDeviceId = 0;
    const bool bShared = m_serverFramework.ShareDevice(job.nDevIndex, uchDeviceId);
    {
        CTimedLock pending(m_serverFramework.PendingMutex(), ulWaitMs);
        if (pending.Owns()) {
            const std::u16string strHardwareId = FirstHardwareId(record);
            bool bBackOnOwnDriver = false;
            for (auto it = m_aSharePending.begin(); it != m_aSharePending.end(); ++it) {
                if (FirstHardwareId(it->record) != strHardwareId) continue;
                // Read before the erase, which invalidates the iterator. It tells whether the
                // device already came back on its own driver while the share was running.
                bBackOnOwnDriver = it->bBackOnOwnDriver;
                m_aSharePending.erase(it);
                break;
            }
            // This outcome replaces an older failure of the device.
            std::erase(m_aShareFailed, strHardwareId);
            // Remembered just when the return is still to come. If the arrival was seen during the
            // job, it has already been listed without an automatic share; an entry left now would
            // wrongly hold back the share at the next real plugging in.
            if (!bShared && !bBackOnOwnDriver && !strHardwareId.empty()) m_aShareFailed.push_back(strHardwareId);
        } else {
            LogMessage(LOG_VIEW_ERROR, "COrvexServerView::ShareDeviceThread Wait(m_hPendingMutex) Failed!");
        }
    }
    {
        std::lock_guard lock(m_itemsMutex);
        if (DEV_INFO* pItem = FindItemLocked(job.nDevIndex)) {
            // The pending mark goes and the shared mark comes in one hold, so Share never finds a
            // freshly shared device with neither mark set.
            pItem->bSharePending = false;
            if (bShared) {
                pItem->bShared = 1;
                pItem->uchDeviceId = uchDeviceId;
            }
        }
    }
    // Released before the outcome is reported, so a slow observer does not delay the next job.
    shareMutex.Unlock();
    if (bShared)
        ShowItemState(job.nDevIndex, DEVICE_ITEM_SHARED, u"");
    else
        m_observer.OnShareFailed(job.nDevIndex, job.bAuto);
    m_observer.OnProgress(SGUI_STATUS_DONE);
    // Must stay the last use of job: once it is set, the owner's thread may join this thread and
    // destroy the job.
    job.bDone.store(true);
}

// With bAll it takes running jobs too and waits for them to end; otherwise it takes those that
// have set bDone, whose threads have nothing left to do but return.
void CServerDeviceController::ReapShareJobs(bool bAll) {
    std::list<std::unique_ptr<SHARE_JOB>> aFinished;
    {
        std::lock_guard lock(m_jobsMutex);
        for (auto it = m_aShareJobs.begin(); it != m_aShareJobs.end();) {
            if (bAll || (*it)->bDone.load()) {
                aFinished.push_back(std::move(*it));
                it = m_aShareJobs.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Joined after m_jobsMutex is released, so the wait for a long binding does not keep that
    // mutex taken. The jobs are destroyed when aFinished goes, after their joins.
    for (auto& pJob : aFinished) pJob->thread.Join();
}

void CServerDeviceController::WaitForShareJobs() { ReapShareJobs(true); }

// ---- Commands ------------------------------------------------------------------------------

void CServerDeviceController::StopSharing(int32_t nDevIndex) {
    m_observer.OnProgress(SGUI_STATUS_UNSHARING);
    bool bShared = false;
    uint8_t uchDeviceId = 0;
    {
        std::lock_guard lock(m_itemsMutex);
        if (const DEV_INFO* pItem = FindItemLocked(nDevIndex)) {
            bShared = pItem->bShared != 0;
            uchDeviceId = pItem->uchDeviceId;
        }
    }
    if (bShared) {
        DEVICE_DETAILS record;
        // Noted before the unshare, because giving the device back to its own driver makes it
        // arrive again. OnDeviceArrival finds this entry and does not share at once what the user
        // has just unshared.
        if (m_serverFramework.GetDeviceRecord(nDevIndex, record)) m_aUnsharedByUser.push_back(record);
        m_serverFramework.UnShareDevice(uchDeviceId);
        {
            std::lock_guard lock(m_itemsMutex);
            if (DEV_INFO* pItem = FindItemLocked(nDevIndex)) pItem->bShared = 0;
        }
        ShowItemState(nDevIndex, DEVICE_ITEM_NOT_SHARED, u"");
    }
    m_observer.OnProgress(SGUI_STATUS_DONE);
}

void CServerDeviceController::Disconnect(int32_t nDevIndex) {
    m_observer.OnProgress(SGUI_STATUS_DISCONNECTING);
    DEV_INFO item;
    // A device without a client is left alone, and both progress codes are still sent. After the
    // detach the item shows as shared, since the device keeps its slot and can be attached again.
    if (GetItem(nDevIndex, item) && item.bShared && m_serverFramework.IsDeviceConnected(item.uchDeviceId)) {
        m_serverFramework.DisconnectDevice(item.uchDeviceId);
        ShowItemState(nDevIndex, DEVICE_ITEM_SHARED, u"");
    }
    m_observer.OnProgress(SGUI_STATUS_DONE);
}

bool CServerDeviceController::ConnectToClient() { return m_serverFramework.ConnectWithClient(); }

bool CServerDeviceController::UpdateDeviceSettings(int32_t nDevIndex, const DEVICE_DETAILS& record) {
    if (!m_serverFramework.SetDeviceRecord(nDevIndex, record)) return false;
    m_serverFramework.SettingsCache().SaveDeviceSettings(record);
    DEV_INFO item;
    if (!GetItem(nDevIndex, item)) return true;
    std::u16string strPeer;
    int32_t nState = DEVICE_ITEM_NOT_SHARED;
    if (item.bShared) {
        nState = DEVICE_ITEM_SHARED;
        if (m_serverFramework.IsDeviceConnected(item.uchDeviceId)) {
            nState = DEVICE_ITEM_SHARED_CONNECTED;
            strPeer = PeerShown(item.uchDeviceId);
        }
    }
    ShowItemState(nDevIndex, nState, strPeer, true);
    return true;
}

bool CServerDeviceController::ConfirmExit() const {
    std::lock_guard lock(m_itemsMutex);
    for (const DEV_INFO& item : m_aItems)
        if (item.bShared) return false;
    return true;
}

void CServerDeviceController::Refresh() {
    // Each call handles one device, so it is repeated until a call returns false or 51 were
    // handled; the bound ends the loop even if every call reports another device. Removals follow
    // in the same way.
    for (int i = 0; i < 51 && OnDeviceArrival(); ++i) {
    }
    for (int i = 0; i < 51 && OnDeviceRemoval(); ++i) {
    }
}

// ---- Notifications ---------------------------------------------------------------------------

bool CServerDeviceController::OnDeviceArrival() {
    DEVICE_DETAILS record;
    int32_t nDevIndex = -1;
    if (!m_serverFramework.FindNewlyArrivedDevice(record, nDevIndex)) return false;
    const std::u16string strHardwareId = FirstHardwareId(record);
    bool bAfterFailedShare = false;
    {
        CTimedLock pending(m_serverFramework.PendingMutex(), m_serverFramework.Timings().ulListLockWaitMs);
        if (!pending.Owns()) {
            LogMessage(LOG_VIEW_ERROR, "COrvexServerView::OnDeviceArrival Wait(m_hPendingMutex) Failed!");
        } else {
            for (SHARE_PENDING& pendingShare : m_aSharePending) {
                if (FirstHardwareId(pendingShare.record) != strHardwareId) continue;
                if (GetDetailsText(record, DetailsText::DeviceDesc) == STUB_DEVICE_DESCRIPTION) {
                    // The device being bound to the stub, coming back under it.
                    m_serverFramework.ClearDeviceRecord(nDevIndex);
                    return false;
                }
                // Back on its own driver while its share runs: the share
                // failed after the binding, and the device must stay listed.
                pendingShare.bBackOnOwnDriver = true;
                bAfterFailedShare = true;
                break;
            }
            if (!bAfterFailedShare) {
                const auto it = std::find(m_aShareFailed.begin(), m_aShareFailed.end(), strHardwareId);
                if (it != m_aShareFailed.end()) {
                    // Used up by one arrival. Share fails, device returns: listed, not shared.
                    // Unplugged and plugged in again: no entry is left, so automatic sharing
                    // applies as usual.
                    m_aShareFailed.erase(it);
                    bAfterFailedShare = true;
                }
            }
        }
    }
    // Listed before the decision below, because StartShareJob needs the item. The pending mutex is
    // free again here, so the observer is not called under it.
    InsertDevice(record, nDevIndex);
    bool bCameBack = false;
    for (auto it = m_aUnsharedByUser.begin(); it != m_aUnsharedByUser.end(); ++it) {
        if (FirstHardwareId(*it) != strHardwareId) continue;
        // One entry answers one arrival. With automatic sharing on, a device the user unshared
        // comes back and stays unshared; when it is plugged in again later, the entry is gone and
        // it is shared.
        m_aUnsharedByUser.erase(it);
        bCameBack = true;
        break;
    }
    const bool bAutoShareEnabled =
        m_serverFramework.Profile().GetInt(PROFILE_SECTION_SERVER, PROFILE_VALUE_AUTO_SHARE, 0) != 0;
    // A return after an unshare or a failed share rules out both ways of starting. Otherwise the
    // server-wide switch starts a job unless bDenySharing is set, and the device's own bAutoShare
    // starts one whatever the switch says.
    if (!bCameBack && !bAfterFailedShare && ((bAutoShareEnabled && !record.bDenySharing) || record.bAutoShare))
        StartShareJob(nDevIndex, true);
    return true;
}

bool CServerDeviceController::OnDeviceRemoval() {
    // The device is being re-bound: its interface comes and goes.
    if (m_serverFramework.IsDriverBusy()) return false;
    int32_t nDevIndex = -1;
    if (!m_serverFramework.FindRemovedDevice(nDevIndex)) return false;
    DEV_INFO item;
    if (!GetItem(nDevIndex, item)) return false;
    // Unshared while the item is still listed and its ID known: this detaches a client and frees
    // the slot. The record is cleared and the item erased afterwards.
    if (item.bShared) m_serverFramework.UnShareDevice(item.uchDeviceId);
    m_serverFramework.ClearDeviceRecord(nDevIndex);
    {
        std::lock_guard lock(m_itemsMutex);
        for (auto it = m_aItems.begin(); it != m_aItems.end(); ++it) {
            if (it->nDevIndex != nDevIndex) continue;
            m_aItems.erase(it);
            break;
        }
    }
    // Reported when the item is already gone, so an observer that reads the list in its callback
    // no longer finds it.
    m_observer.OnDeviceRemoved(nDevIndex);
    return true;
}

void CServerDeviceController::OnDeviceStatus() {
    std::lock_guard status(m_statusMutex);
    for (const DEV_INFO& item : Items()) {
        std::u16string strPeer;
        int32_t nState = DEVICE_ITEM_NOT_SHARED;
        if (item.bShared) {
            nState = DEVICE_ITEM_SHARED;
            if (m_serverFramework.IsDeviceConnected(item.uchDeviceId)) {
                nState = DEVICE_ITEM_SHARED_CONNECTED;
                strPeer = PeerShown(item.uchDeviceId);
            }
        }
        ShowItemState(item.nDevIndex, nState, strPeer);
    }
}

void CServerDeviceController::HandleShutdown() {
    LogMessage(LOG_NO_COMPONENT, "COrvexServerView::HandleShutdown - Windows is shutting down !");
    for (const DEV_INFO& item : Items()) {
        if (!item.bShared) continue;
        DEVICE_DETAILS record;
        // Zeroed so that the log line below has an empty description, not random memory, when the
        // record cannot be read.
        std::memset(&record, 0, sizeof(record));
        m_serverFramework.GetDeviceRecord(item.nDevIndex, record);
        LogMessage(LOG_NO_COMPONENT, "COrvexServerView::HandleShutdown Removing device - %s!",
                   Utf16ToUtf8(GetDetailsText(record, DetailsText::DeviceDesc)).c_str());
        // RemoveDevice gives the driver back but leaves the slot in use and sends clients no
        // status, unlike UnShareDevice. The items keep their shared mark.
        m_serverFramework.RemoveDevice(item.uchDeviceId);
    }
    // One rescan after the loop covers all the devices given back above.
    CLocalDevice::ReScanDevices(m_serverFramework.Platform().DeviceTree());
}

}  // namespace orvex
