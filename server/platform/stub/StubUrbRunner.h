#pragma once
// Turns one URB request packet (64-bit layout) into what the stub does with
// it: a transfer for the device, or a completion the stub makes itself
// (configuration and interface selection, pipe abort and reset, frame
// number, refusals). Holds the configuration, interface and pipe handles it
// handed out. Thread-safe; calls the target with its own lock held, so the
// target's completions must not come back into the runner.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "common/usb/UsbTarget.h"

namespace orvex {

class CStubUrbRunner {
public:
    explicit CStubUrbRunner(std::shared_ptr<IUsbTarget> target);

    struct CPlan {
        bool bSubmit = false;               // submit `transfer`, complete with Complete(vecRequest, result)
        UsbTransfer transfer;
        std::vector<uint8_t> vecRequest;    // the request's header and URB
        std::vector<uint8_t> vecCompletion;  // !bSubmit: the finished completion packet
    };

    // pPacket: a request whose header, length word and URB length were checked
    // (ulBytes >= 52, the URB inside the packet).
    CPlan Run(const uint8_t* pPacket, uint32_t ulBytes);

    // The completion of a request: its header as kind 1, its URB with status and
    // (for functions with a transfer buffer) the actual length, then IN data.
    static std::vector<uint8_t> Complete(const std::vector<uint8_t>& vecRequest, const UsbTransferResult& result);
    static std::vector<uint8_t> CompleteWithStatus(const std::vector<uint8_t>& vecRequest, uint32_t ulStatus);
    // Turns the request's header and URB (vecHead) into the completion's, for
    // IN data that follows it elsewhere (result.vecIn).
    static void MakeCompletionHead(std::vector<uint8_t>& vecHead, const UsbTransferResult& result);

private:
    struct CPipe {
        uint8_t uchEndpoint = 0;
        uint8_t uchInterface = 0;
        uint8_t uchAttributes = 0;
    };

    CPlan Immediate(const std::vector<uint8_t>& vecRequest, uint32_t ulStatus);
    CPlan SelectConfiguration(const uint8_t* pPacket, uint32_t ulBytes, std::vector<uint8_t> vecRequest);
    CPlan SelectInterface(std::vector<uint8_t> vecRequest);
    CPlan Isochronous(const uint8_t* pPacket, uint32_t ulBytes, std::vector<uint8_t> vecRequest);
    bool FillInterfaceLocked(uint8_t* pEntry, const UsbInterfaceInfo& info);
    void DropInterfacePipesLocked(uint8_t uchInterface);
    static uint64_t NewHandle();

    const std::shared_ptr<IUsbTarget> m_target;
    std::mutex m_mutex;
    uint64_t m_ullConfigurationHandle = 0;
    uint8_t m_uchConfigurationValue = 0;
    std::map<uint8_t, uint64_t> m_mapInterfaceHandles;
    std::map<uint64_t, CPipe> m_mapPipes;
};

}  // namespace orvex
