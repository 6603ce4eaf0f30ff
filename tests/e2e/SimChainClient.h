#pragma once
// The client end of the chain inside a test: a client engine over a simulated
// virtual bus whose host side is the test itself, so that the test submits
// URBs to an attached device and sees their completions as a class driver
// would. Header-only.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/engine/ClientFramework.h"
#include "client/platform/BusErrors.h"
#include "sim/client/HostEnumerator.h"
#include "sim/client/HostUsbDevice.h"
#include "sim/client/SimVirtualBus.h"
#include "sim/devices/SimLoopbackDevice.h"

namespace orvex::test {

// Hands the devices plugged into the virtual bus to the test, in plug order.
class CTestBusHost final : public ISimBusListener {
public:
    void OnDevicePlugged(const std::shared_ptr<CSimBusDevice>& pDevice) override {
        std::lock_guard lock(m_mutex);
        m_aPlugged.push_back(pDevice);
        m_cv.notify_all();
    }
    void OnDeviceEjected(const std::shared_ptr<CSimBusDevice>&) override {}
    std::shared_ptr<CSimBusDevice> WaitForDevice(int nTimeoutMs) {
        std::unique_lock lock(m_mutex);
        if (!m_cv.wait_for(lock, std::chrono::milliseconds(nTimeoutMs), [&] { return !m_aPlugged.empty(); })) return nullptr;
        std::shared_ptr<CSimBusDevice> pDevice = m_aPlugged.front();
        m_aPlugged.pop_front();
        return pDevice;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::shared_ptr<CSimBusDevice>> m_aPlugged;
};

class CTestClientPlatform final : public IClientPlatform {
public:
    explicit CTestClientPlatform(std::shared_ptr<CSimVirtualBus> pBus) : m_pBus(std::move(pBus)) {}
    bool GetDeviceInterfacePath(const BUS_INTERFACE_CLASS&, uint32_t ulIndex, std::string* pstrPath,
                                uint32_t* pulError) override {
        if (ulIndex != 0) {
            *pulError = buserr::ERROR_NO_MORE_ITEMS;
            return false;
        }
        *pstrPath = m_pBus->DevicePath();
        return true;
    }
    std::unique_ptr<IVirtualBusHandle> OpenDeviceInterface(const std::string&, uint32_t* pulError) override {
        return m_pBus->Open(pulError);
    }

private:
    std::shared_ptr<CSimVirtualBus> m_pBus;
};

class CNoRecorder final : public IHostResultRecorder {
public:
    void Update(const std::function<void(CHostDeviceResult&)>& fn) override { fn(m_result); }
    const CHostDeviceResult& Result() const { return m_result; }

private:
    CHostDeviceResult m_result;
};

// One connection to a server on loopback and the devices attached through it.
class CSimChainClient {
public:
    static constexpr int kWaitMs = 30000;

    // fnOptions (when given) adjusts the engine's options before it is built.
    explicit CSimChainClient(const std::function<void(CLIENT_FRAMEWORK_OPTIONS&)>& fnOptions = {})
        : m_pHost(std::make_shared<CTestBusHost>()),
          m_pBus(CSimVirtualBus::Create(m_pHost)),
          m_platform(m_pBus) {
        CLIENT_FRAMEWORK_OPTIONS options;
        options.pPlatform = &m_platform;
        options.bOpenLog = false;
        options.ulResponseWaitMs = 10000;
        if (fnOptions) fnOptions(options);
        m_pFramework = std::make_unique<CClientFramework>(std::move(options));
    }
    CClientFramework& Framework() { return *m_pFramework; }
    SERVER_INFO* Server() const { return m_pServer; }
    ~CSimChainClient() {
        if (m_pServer) {
            for (uint32_t nIndex : m_aAttached) m_pFramework->DisconnectDevice(m_pServer, nIndex, 1);
            m_pFramework->Disconnect(m_pServer);
        }
        m_pFramework.reset();
        m_pBus->Shutdown();
    }
    CSimChainClient(const CSimChainClient&) = delete;
    CSimChainClient& operator=(const CSimChainClient&) = delete;

    // Connects, logs in without a password and reads the server's list.
    bool Connect(int nPort) {
        m_pServer = m_pFramework->ConnectWithServer(u"127.0.0.1", static_cast<uint32_t>(nPort));
        return m_pServer != nullptr && m_pFramework->AuthenticateWithServer(m_pServer, u"") && List(m_aDevices);
    }
    // The records of the server's list, in its order.
    bool List(std::vector<DEVICE_DETAILS>& aDevices) {
        auto pBuffer = std::make_unique<DEVICE_LIST_BUFFER>();
        if (!m_pFramework->GetSharedDeviceList(m_pServer, *pBuffer)) return false;
        aDevices.resize((*pBuffer)[0]);
        for (size_t i = 0; i < aDevices.size(); ++i)
            std::memcpy(&aDevices[i], pBuffer->data() + 1 + i * DEVICE_DETAILS_SIZE, DEVICE_DETAILS_SIZE);
        return true;
    }
    const std::vector<DEVICE_DETAILS>& Devices() const { return m_aDevices; }

    // Attaches the listed device nIndex and gives its virtual device, enumerated and configured.
    std::unique_ptr<CHostUsbDevice> Attach(uint32_t nIndex, CHostEnumeration& enumeration) {
        if (!m_pFramework->ConnectToDevice(m_pServer, nIndex)) return nullptr;
        m_aAttached.push_back(nIndex);
        std::shared_ptr<CSimBusDevice> pBusDevice = m_pHost->WaitForDevice(kWaitMs);
        if (!pBusDevice) return nullptr;
        auto pDevice = std::make_unique<CHostUsbDevice>(pBusDevice, kWaitMs);
        CNoRecorder recorder;
        if (!EnumerateHostDevice(*pDevice, recorder, &enumeration)) {
            ADD_FAILURE() << "enumeration: " << recorder.Result().strError;
            return nullptr;
        }
        return pDevice;
    }

private:
    std::shared_ptr<CTestBusHost> m_pHost;
    std::shared_ptr<CSimVirtualBus> m_pBus;
    CTestClientPlatform m_platform;
    std::unique_ptr<CClientFramework> m_pFramework;
    SERVER_INFO* m_pServer = nullptr;
    std::vector<DEVICE_DETAILS> m_aDevices;
    std::vector<uint32_t> m_aAttached;
};

// The pipe handles of the loopback device's bulk OUT and IN endpoints.
inline bool LoopbackPipes(const CHostEnumeration& enumeration, uint64_t& ullOut, uint64_t& ullIn) {
    ullOut = ullIn = 0;
    for (const auto& intf : enumeration.aInterfaces)
        for (const auto& pipe : intf.aPipes) {
            if (pipe.uchEndpointAddress == sim::SIM_LOOPBACK_EP_OUT) ullOut = pipe.ullPipeHandle;
            if (pipe.uchEndpointAddress == sim::SIM_LOOPBACK_EP_IN) ullIn = pipe.ullPipeHandle;
        }
    return ullOut != 0 && ullIn != 0;
}

}  // namespace orvex::test
