#pragma once
// The handles a stub hands out are unique in the process, so a fuzzer cannot
// write them into its input. The table keeps those of the latest
// SELECT_CONFIGURATION / SELECT_INTERFACE completions and puts them into
// requests that name one by a small number instead: at the offset where the
// pipe, pipe-request and select-interface functions keep their handle, 0
// stands for the configuration handle and n > 0 for pipe n-1. Both URB
// layouts: a 32-bit client sees the low halves of the handles.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/protocol/ByteOrder.h"
#include "common/protocol/UrbLayout.h"

namespace orvex::fuzz {

// Where one layout keeps what the table reads and writes.
struct URB_HANDLE_LAYOUT {
    uint32_t ulUrb, ulUrbLength, ulUrbFunction, ulUrbStatus, ulBody;
    uint32_t ulConfigurationHandle, ulFirstInterface, ulSelectInterfaceInterface;
    uint32_t ulInterfaceLength, ulInterfaceHeaderSize, ulInterfaceNumberOfPipes, ulInterfacePipes;
    uint32_t ulPipeInfoSize, ulPipeHandle;
    uint32_t ulRequestHandle;  // TransferPipeHandle, PipeRequestHandle, SelectInterfaceConfigurationHandle
    uint32_t ulHandleBytes;
};

inline constexpr URB_HANDLE_LAYOUT kLayout64 = {
    urb64::Urb, urb64::UrbLength, urb64::UrbFunction, urb64::UrbStatus, urb64::Body,
    urb64::ConfigurationHandle, urb64::FirstInterface, urb64::SelectInterfaceInterface,
    urb64::InterfaceLength, urb64::InterfaceHeaderSize, urb64::InterfaceNumberOfPipes, urb64::InterfacePipes,
    urb64::PipeInfoSize, urb64::PipeHandle, urb64::TransferPipeHandle, 8};
inline constexpr URB_HANDLE_LAYOUT kLayout32 = {
    urb32::Urb, urb32::UrbLength, urb32::UrbFunction, urb32::UrbStatus, urb32::Body,
    urb32::ConfigurationHandle, urb32::FirstInterface, urb32::SelectInterfaceInterface,
    urb32::InterfaceLength, urb32::InterfaceHeaderSize, urb32::InterfaceNumberOfPipes, urb32::InterfacePipes,
    urb32::PipeInfoSize, urb32::PipeHandle, urb32::TransferPipeHandle, 4};
static_assert(urb64::TransferPipeHandle == urb64::PipeRequestHandle &&
              urb64::TransferPipeHandle == urb64::SelectInterfaceConfigurationHandle);
static_assert(urb32::TransferPipeHandle == urb32::PipeRequestHandle &&
              urb32::TransferPipeHandle == urb32::SelectInterfaceConfigurationHandle);

class CUrbHandleTable {
public:
    void Clear() {
        m_ullConfiguration = 0;
        m_aPipes.clear();
    }

    // A completion from the stub (header, URB, data) in the given layout.
    void Learn(const uint8_t* p, size_t nSize, const URB_HANDLE_LAYOUT& l = kLayout64) {
        if (nSize < l.ulBody) return;
        const uint32_t ulUrbEnd = l.ulUrb + GetU16(p + l.ulUrbLength);
        if (ulUrbEnd > nSize || GetU32(p + l.ulUrbStatus) != 0) return;
        const uint16_t usFunction = GetU16(p + l.ulUrbFunction);
        if (usFunction == URB_FUNCTION_SELECT_CONFIGURATION) {
            if (ulUrbEnd < l.ulFirstInterface) return;
            m_ullConfiguration = Handle(p + l.ulConfigurationHandle, l);
            m_aPipes.clear();
            for (uint32_t ulPos = l.ulFirstInterface; ulPos + l.ulInterfaceHeaderSize <= ulUrbEnd;) {
                const uint16_t usLength = GetU16(p + ulPos + l.ulInterfaceLength);
                if (usLength < l.ulInterfaceHeaderSize || ulPos + usLength > ulUrbEnd) break;
                LearnPipes(p + ulPos, usLength, l);
                ulPos += usLength;
            }
        } else if (usFunction == URB_FUNCTION_SELECT_INTERFACE && ulUrbEnd >= l.ulSelectInterfaceInterface) {
            LearnPipes(p + l.ulSelectInterfaceInterface, ulUrbEnd - l.ulSelectInterfaceInterface, l);
        }
    }

    // A request about to be written, in the given layout.
    void Apply(uint8_t* p, size_t nSize, const URB_HANDLE_LAYOUT& l = kLayout64) const {
        if (nSize < l.ulRequestHandle + l.ulHandleBytes) return;
        const uint64_t ullNumber = Handle(p + l.ulRequestHandle, l);
        if (ullNumber >= 0x100) return;
        uint64_t ullHandle = m_ullConfiguration;
        if (ullNumber > 0 && !m_aPipes.empty()) ullHandle = m_aPipes[(ullNumber - 1) % m_aPipes.size()];
        if (l.ulHandleBytes == 8)
            PutU64(p + l.ulRequestHandle, ullHandle);
        else
            PutU32(p + l.ulRequestHandle, static_cast<uint32_t>(ullHandle));
    }

private:
    static uint64_t Handle(const uint8_t* p, const URB_HANDLE_LAYOUT& l) {
        return l.ulHandleBytes == 8 ? GetU64(p) : GetU32(p);
    }

    void LearnPipes(const uint8_t* pEntry, uint32_t ulRoom, const URB_HANDLE_LAYOUT& l) {
        if (ulRoom < l.ulInterfaceHeaderSize) return;
        const uint32_t ulPipes = GetU32(pEntry + l.ulInterfaceNumberOfPipes);
        for (uint32_t i = 0; i < ulPipes && i < 32; ++i) {
            const uint32_t ulPipe = l.ulInterfacePipes + i * l.ulPipeInfoSize;
            if (ulPipe + l.ulPipeInfoSize > ulRoom) break;
            m_aPipes.push_back(Handle(pEntry + ulPipe + l.ulPipeHandle, l));
        }
    }

    uint64_t m_ullConfiguration = 0;
    std::vector<uint64_t> m_aPipes;
};

}  // namespace orvex::fuzz
