#pragma once
// The messages between a client without root and orvex-vhci-helper, the
// privileged program that does vhci-hcd's attach and detach writes for the
// members of the "orvex" group. One request per connection on a unix
// SOCK_SEQPACKET socket; an attach carries the socket end the kernel is to
// take as one SCM_RIGHTS descriptor. Both ends run on one machine, so the
// fields are in its byte order.

#include <cstdint>
#include <type_traits>

namespace orvex {

// Made by the helper's socket unit (packaging/systemd/orvex-vhci-helper.socket).
constexpr const char* VHCI_HELPER_SOCKET = "/run/orvex-vhci-helper.sock";

constexpr uint32_t VHCI_HELPER_MAGIC = 0x3158564Fu;  // "OVX1"

enum : uint32_t {
    VHCI_HELPER_ATTACH = 1,  // ulPort, ulDevId, ulSpeed and the descriptor
    VHCI_HELPER_DETACH = 2,  // ulPort; ulDevId and ulSpeed 0, no descriptor
};

struct VHCI_HELPER_REQUEST {
    uint32_t ulMagic;
    uint32_t ulOperation;
    uint32_t ulPort;   // the port number of vhci-hcd's status lines
    uint32_t ulDevId;  // nonzero
    uint32_t ulSpeed;  // UsbDeviceSpeed Low .. Super
};
static_assert(sizeof(VHCI_HELPER_REQUEST) == 20 && std::is_trivially_copyable_v<VHCI_HELPER_REQUEST>);

struct VHCI_HELPER_REPLY {
    uint32_t ulMagic;
    uint32_t ulError;  // 0 or the errno the attach or detach gave, or why the request was refused
};
static_assert(sizeof(VHCI_HELPER_REPLY) == 8 && std::is_trivially_copyable_v<VHCI_HELPER_REPLY>);

}  // namespace orvex
