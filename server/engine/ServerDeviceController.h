#pragma once
// The device view's engine-side work, without any user interface: it owns the
// server framework, builds the device list from the framework's first start,
// runs share jobs on worker threads (one at a time, under the framework's
// share mutex), follows arrivals and removals, and unshares everything when it
// is destroyed. The desktop view and the headless server both sit on it and
// learn what happens through IServerDeviceObserver.
//
// Threads: every public method except OnDeviceStatus belongs to the owner's
// thread (the view's window thread, the daemon's main loop), one call at a
// time. Share jobs run on their own threads; OnDeviceStatus runs on whichever
// engine thread changed a device's connection state.

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/platform/Thread.h"
#include "common/protocol/Packet.h"
#include "server/engine/ServerFramework.h"

namespace orvex {

// How an item is drawn.
enum DeviceItemState : int32_t {
    DEVICE_ITEM_NOT_SHARED = 0,
    DEVICE_ITEM_SHARED = 1,
    DEVICE_ITEM_SHARED_CONNECTED = 4,
};

// VORANEL_SGUI_STATUS_MSG codes: the view's progress.
enum SguiStatusCode : uint32_t {
    SGUI_STATUS_SHARING = 0,        // "Sharing Device.."
    SGUI_STATUS_UNSHARING = 1,      // "Unsharing Device.."
    SGUI_STATUS_DISCONNECTING = 3,  // (no text)
    SGUI_STATUS_DONE = 4,           // empty text, arrow cursor
};

// Called on the owner's thread, a share job's thread or an engine thread (see
// each), never with a lock of the controller or the engine held. A call must
// not wait for the owner's thread (queue the work there instead).
class IServerDeviceObserver {
public:
    virtual ~IServerDeviceObserver() = default;
    // A device item was listed at start-up or inserted on arrival (owner's thread).
    virtual void OnDeviceInserted(int32_t nDevIndex, const DEVICE_DETAILS& record) = 0;
    // Its item was deleted: the device left (owner's thread).
    virtual void OnDeviceRemoved(int32_t nDevIndex) = 0;
    // The item's state changed: DEVICE_ITEM_*; uchDeviceId is meaningful while
    // shared, strPeer while connected (empty when unknown). Any thread.
    virtual void OnItemStateChanged(int32_t nDevIndex, int32_t nState, uint8_t uchDeviceId,
                                    const std::u16string& strPeer) = 0;
    // A share job failed; the desktop view tells the user only when !bAuto
    // (share job's thread).
    virtual void OnShareFailed(int32_t nDevIndex, bool bAuto) = 0;
    // The user asked to share a device whose bDenySharing is set (owner's thread).
    virtual void OnShareDenied(int32_t nDevIndex) = 0;
    // SGUI_STATUS_* (owner's thread or a share job's thread).
    virtual void OnProgress(uint32_t ulCode) = 0;
};

// One listed device, as the tree's item data holds it.
struct DEV_INFO {
    int32_t nDevIndex = -1;
    int32_t bShared = 0;        // a share succeeded and was not undone
    uint8_t uchDeviceId = 0;    // while shared
    bool bSharePending = false;  // a share job for it runs
    int32_t nShownState = DEVICE_ITEM_NOT_SHARED;
    std::u16string strShownPeer;
};

class CServerDeviceController {
public:
    CServerDeviceController(IServerPlatform& platform, IServerDeviceObserver& observer,
                            const SERVER_FRAMEWORK_OPTIONS& options = {});
    // Waits for the share jobs, then unshares every shared device (detaching
    // their clients) before the engine goes.
    ~CServerDeviceController();
    CServerDeviceController(const CServerDeviceController&) = delete;
    CServerDeviceController& operator=(const CServerDeviceController&) = delete;

    CServerFramework& Framework() { return m_serverFramework; }

    // Starts the engine, lists its devices and starts the automatic shares.
    bool Init();
    // "My Computer (\\host : port)".
    std::u16string RootItemText();

    // The user's commands. Share: false when no job was started (no such
    // item, shared or being shared already, or sharing denied).
    bool Share(int32_t nDevIndex);
    void StopSharing(int32_t nDevIndex);
    void Disconnect(int32_t nDevIndex);
    bool ConnectToClient();
    void Refresh();
    // The properties dialog's OK: the record is stored and the item redrawn.
    bool UpdateDeviceSettings(int32_t nDevIndex, const DEVICE_DETAILS& record);
    // True when no device is shared (the exit needs no question).
    bool ConfirmExit() const;

    // Device notifications. Each answers whether it found something.
    bool OnDeviceArrival();
    bool OnDeviceRemoval();
    // The machine shuts down: every shared device goes back to its own driver.
    void HandleShutdown();
    // VORANEL_DEVSTATUS_MSG; installed as the framework's notification.
    void OnDeviceStatus();

    std::vector<DEV_INFO> Items() const;
    // The attached client as the tree names it (its address, and that the
    // device is held for it while it reconnects).
    std::u16string PeerShown(uint8_t uchDeviceId);
    bool GetItem(int32_t nDevIndex, DEV_INFO& item) const;
    // Waits until no share job runs (tests, the daemon's start-up).
    void WaitForShareJobs();

private:
    struct SHARE_JOB {
        int32_t nDevIndex = -1;
        bool bAuto = false;
        CThread thread;
        std::atomic<bool> bDone{false};
    };

    void StartShareJob(int32_t nDevIndex, bool bAuto);
    void ShareDeviceThread(SHARE_JOB& job);
    void ReapShareJobs(bool bAll);
    void InsertDevice(const DEVICE_DETAILS& record, int32_t nDevIndex);
    DEV_INFO* FindItemLocked(int32_t nDevIndex);
    const DEV_INFO* FindItemLocked(int32_t nDevIndex) const;
    // Sets the item's shown state and reports it when it changed.
    void ShowItemState(int32_t nDevIndex, int32_t nState, const std::u16string& strPeer, bool bForce = false);

    IServerDeviceObserver& m_observer;

    mutable std::mutex m_itemsMutex;
    std::vector<DEV_INFO> m_aItems;  // in insertion order; under m_itemsMutex
    std::mutex m_statusMutex;        // one OnDeviceStatus at a time, so reports stay in order

    // The device of the running share job. A failed share after the binding
    // gives the device back to its own driver, so it may arrive again while
    // the job still runs: bBackOnOwnDriver records that its return was seen.
    struct SHARE_PENDING {
        DEVICE_DETAILS record;
        bool bBackOnOwnDriver = false;
    };

    // m_aSharePending and m_aShareFailed are under the framework's
    // PendingMutex(): share jobs and the arrival handling touch them on
    // different threads, and a job moves its device from one to the other in
    // one hold, so an arrival always sees the device in one of them.
    std::vector<SHARE_PENDING> m_aSharePending;
    // First hardware IDs of devices whose last share failed and whose return
    // was not seen yet. Their next arrival is listed but not shared
    // automatically, or each failure would bring the device back to be
    // shared, and fail, again.
    std::vector<std::u16string> m_aShareFailed;
    std::vector<DEVICE_DETAILS> m_aUnsharedByUser;  // owner's thread only

    std::mutex m_jobsMutex;
    std::list<std::unique_ptr<SHARE_JOB>> m_aShareJobs;  // under m_jobsMutex

    // Declared last, so destroyed first: its callbacks in flight may still use the members above.
    CServerFramework m_serverFramework;
};

}  // namespace orvex
