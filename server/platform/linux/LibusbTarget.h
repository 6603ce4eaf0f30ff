#pragma once
// A device this process holds through usbfs, as the stub runs URB packets on
// it: libusb's asynchronous transfers on the real device. It also owns the
// interface claims, so that taking and giving back live next to the
// transfers they must not race with.
//
// What each call does on the device:
// - Submit: one libusb transfer (control with its setup, bulk, interrupt,
//   isochronous with the packets' lengths) in a reused buffer; bulk and
//   interrupt transfers above 1 MiB run as consecutive 1 MiB pieces, since
//   usbfs bounds the memory of all its transfers machine-wide (16 MiB by
//   default). SET_CONFIGURATION, SET_INTERFACE and CLEAR_FEATURE(ENDPOINT_HALT)
//   sent on the default pipe run as the calls below, before Submit returns:
//   usbfs must know of them, or its own state and the controller's toggles
//   would disagree with the device.
// - Cancel / AbortEndpoint: libusb_cancel_transfer (usbfs DISCARDURB).
// - SetConfiguration: usbfs refuses a configuration change while interfaces
//   are claimed, so every claim is released first (without rebinding a kernel
//   driver), then USBDEVFS_SETCONFIGURATION: for the current value the kernel
//   resets the configuration in place (the request goes to the device, halts
//   and toggles are reset, alternate settings back to 0); for another value it
//   builds new interfaces, which kernel drivers may bind at once. Then every
//   interface of the configuration now active is taken again (disconnect and
//   claim).
// - SetInterface: USBDEVFS_SETINTERFACE. ClearHalt: USBDEVFS_CLEAR_HALT.
// - CurrentFrameNumber: neither libusb nor usbfs reads the controller's frame
//   counter; one frame a millisecond from the monotonic clock, which an
//   isochronous transfer's start frame also reports. Isochronous transfers
//   always start as soon as possible (usbfs has no start frame).
//
// Give-back waits for the event thread to complete the cancelled transfers,
// so it must not run inside a completion.

#include <libusb.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/platform/UniqueFd.h"
#include "common/usb/UsbTarget.h"
#include "server/platform/linux/LibusbContext.h"
#include "server/platform/linux/UsbBufferPool.h"
#include "server/platform/linux/UsbInterfaceTable.h"

namespace orvex {

class CLibusbTarget : public IUsbTarget {
public:
    // Opens the device on fd (its usbfs node, opened read-write) and takes
    // every interface of its current configuration. Results as
    // IUsbfsDevices::Take; on failure nothing stays claimed.
    static uint32_t Take(std::shared_ptr<CLibusbContext> context, CUniqueFd fd, const std::string& strSysPath,
                         std::shared_ptr<CLibusbTarget>& target);
    ~CLibusbTarget() override;

    bool DescribeInterface(uint8_t uchConfigValue, uint8_t uchInterface, uint8_t uchAlt,
                           UsbInterfaceInfo& info) const override;
    void Submit(uint64_t ullId, UsbTransfer transfer, UsbCompletion done) override;
    bool Cancel(uint64_t ullId) override;
    void AbortEndpoint(uint8_t uchEndpoint) override;
    bool SetConfiguration(uint8_t uchValue) override;
    bool SetInterface(uint8_t uchInterface, uint8_t uchAlt) override;
    bool ClearHalt(uint8_t uchEndpoint) override;
    uint8_t Configuration() const override;
    UsbDeviceSpeed Speed() const override { return m_speed; }
    uint32_t CurrentFrameNumber() const override;

    // As IHeldUsbDevice.
    uint32_t GiveBack();
    void MarkGone();

private:
    struct CTransfer;

    CLibusbTarget(std::shared_ptr<CLibusbContext> context, CUniqueFd fd, libusb_device_handle* pHandle,
                  CUsbInterfaceTable table, UsbDeviceSpeed speed, uint8_t uchConfiguration);

    static void LIBUSB_CALL OnTransferDone(libusb_transfer* pTransfer);
    void Finish(CTransfer* pTransfer);
    uint32_t StartLocked(uint64_t ullId, UsbTransfer& transfer, UsbCompletion& done);
    bool RunStandardRequest(const UsbTransfer& transfer, bool& bOk);

    // m_stateMutex held:
    uint32_t ClaimAllLocked();
    void ReleaseAllLocked();
    void RebuildEndpointsLocked();
    // Cancels the pending transfers on the endpoints that match and waits until
    // they completed (not on the event thread, where it cannot wait).
    template <typename Match>
    void CancelAndWait(std::unique_lock<std::mutex>& lock, Match match);

    const std::shared_ptr<CLibusbContext> m_context;
    CUniqueFd m_fd;
    libusb_device_handle* m_pHandle;  // null once given back; changes only under both mutexes
    const CUsbInterfaceTable m_table;
    const UsbDeviceSpeed m_speed;
    const uint8_t m_uchOriginalConfiguration;
    CUsbBufferPool m_pool;

    // Serialises the calls that change claims, configuration and the handle's
    // life; never taken on the event thread.
    std::mutex m_stateMutex;
    std::vector<uint8_t> m_vecClaimed;
    uint32_t m_ulGiveBackResult = 0;
    bool m_bGivenBack = false;

    // Guards what the event thread shares; libusb is called with it held only
    // for submit and cancel, which never complete synchronously.
    mutable std::mutex m_mutex;
    std::condition_variable m_cvCompleted;
    std::map<uint64_t, std::unique_ptr<CTransfer>> m_mapPending;
    int m_nDelivering = 0;  // completions taken off m_mapPending, their callback still running
    std::map<uint8_t, uint8_t> m_mapEndpoints;  // address -> attributes, current configuration
    std::map<uint8_t, uint8_t> m_mapAltSettings;
    uint8_t m_uchConfiguration;
    bool m_bGone = false;
    bool m_bClosing = false;
};

}  // namespace orvex
