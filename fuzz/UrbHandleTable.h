#pragma once
// The handles a stub hands out are unique in the process, so a fuzzer cannot
// write them into its input. The table keeps those of the latest
// SELECT_CONFIGURATION / SELECT_INTERFACE completions (64-bit layout) and
// puts them into requests that name one by a small number instead: at the
// offset where the pipe, pipe-request and select-interface functions keep
// their handle, 0 stands for the configuration handle and n > 0 for pipe n-1.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/protocol/ByteOrder.h"
#include "common/protocol/UrbLayout.h"

namespace orvex::fuzz {

class CUrbHandleTable {
public:
    void Clear() {
        m_ullConfiguration = 0;
        m_aPipes.clear();
    }

    // A completion read from the stub: header, URB, data.
    void Learn(const uint8_t* p, size_t nSize) {
        if (nSize < urb64::Body) return;
        const uint32_t ulUrbEnd = urb64::Urb + GetU16(p + urb64::UrbLength);
        if (ulUrbEnd > nSize || GetU32(p + urb64::UrbStatus) != 0) return;
        const uint16_t usFunction = GetU16(p + urb64::UrbFunction);
        if (usFunction == URB_FUNCTION_SELECT_CONFIGURATION) {
            if (ulUrbEnd < urb64::FirstInterface) return;
            m_ullConfiguration = GetU64(p + urb64::ConfigurationHandle);
            m_aPipes.clear();
            for (uint32_t ulPos = urb64::FirstInterface; ulPos + urb64::InterfaceHeaderSize <= ulUrbEnd;) {
                const uint16_t usLength = GetU16(p + ulPos + urb64::InterfaceLength);
                if (usLength < urb64::InterfaceHeaderSize || ulPos + usLength > ulUrbEnd) break;
                LearnPipes(p + ulPos, usLength);
                ulPos += usLength;
            }
        } else if (usFunction == URB_FUNCTION_SELECT_INTERFACE && ulUrbEnd >= urb64::SelectInterfaceInterface) {
            LearnPipes(p + urb64::SelectInterfaceInterface, ulUrbEnd - urb64::SelectInterfaceInterface);
        }
    }

    // A request about to be written (64-bit layout).
    void Apply(uint8_t* p, size_t nSize) const {
        constexpr uint32_t kHandle = urb64::TransferPipeHandle;  // also the pipe request's and SELECT_INTERFACE's
        static_assert(kHandle == urb64::PipeRequestHandle && kHandle == urb64::SelectInterfaceConfigurationHandle);
        if (nSize < kHandle + 8) return;
        const uint64_t ullNumber = GetU64(p + kHandle);
        if (ullNumber >= 0x100) return;
        uint64_t ullHandle = m_ullConfiguration;
        if (ullNumber > 0 && !m_aPipes.empty()) ullHandle = m_aPipes[(ullNumber - 1) % m_aPipes.size()];
        PutU64(p + kHandle, ullHandle);
    }

private:
    void LearnPipes(const uint8_t* pEntry, uint32_t ulRoom) {
        if (ulRoom < urb64::InterfaceHeaderSize) return;
        const uint32_t ulPipes = GetU32(pEntry + urb64::InterfaceNumberOfPipes);
        for (uint32_t i = 0; i < ulPipes && i < 32; ++i) {
            const uint32_t ulPipe = urb64::InterfacePipes + i * urb64::PipeInfoSize;
            if (ulPipe + urb64::PipeInfoSize > ulRoom) break;
            m_aPipes.push_back(GetU64(pEntry + ulPipe + urb64::PipeHandle));
        }
    }

    uint64_t m_ullConfiguration = 0;
    std::vector<uint64_t> m_aPipes;
};

}  // namespace orvex::fuzz
