#pragma once
// The connection manager's side of TlsSession: its reads and writes of a
// socket that has a session go here. Each returns nullopt when the socket has
// no session that takes the call (the plain path then runs as always); one
// atomic load when no socket in the process has a session.

#include <cstddef>
#include <optional>

#include "common/protocol/NetworkManager.h"

namespace orvex::tls {

std::optional<bool> Write(SOCKET s, const WRITE_PIECE* pPieces, size_t nPieces);
std::optional<bool> Read(SOCKET s, void* pBuffer, size_t nLength);
std::optional<size_t> ReadSome(SOCKET s, void* pBuffer, size_t nMax);
// Drops the socket's session before its descriptor is released.
void Forget(SOCKET s);

}  // namespace orvex::tls
