#pragma once
// How both desktop programs tell a user about a connect that failed: the peer
// as "host:port" (two peers on one host differ only in their port) and the
// cause as the end of a sentence. Header only, so the Qt-free client core can
// use it without linking the desktop library.

#include <cstdint>
#include <string>

#include "common/protocol/AddressText.h"
#include "common/protocol/NetworkManager.h"

namespace orvex {

inline std::string HostPortText(const std::string& strHost, uint32_t nPort) {
    return JoinHostPort(strHost, nPort);
}

// pszPeerKind: what should have been listening there ("server", "client").
inline std::string ConnectFailureText(EConnectResult eResult, uint32_t ulTimeoutMs, const char* pszPeerKind) {
    switch (eResult) {
        case EConnectResult::Refused:
            return std::string("the connection was refused (no ") + pszPeerKind + " is listening on that port).";
        case EConnectResult::NoSuchHost: return "no such host (the name could not be resolved).";
        case EConnectResult::Unreachable: return "the host cannot be reached from this computer.";
        case EConnectResult::TimedOut:
            return "the connection timed out (no answer within " + std::to_string((ulTimeoutMs + 999) / 1000) + " s).";
        case EConnectResult::Connected:
        case EConnectResult::Cancelled:
        case EConnectResult::Failed: break;
    }
    return "the connection could not be made.";
}

}  // namespace orvex
