#pragma once
// How much of what a socket was given to send the system still holds, and
// whether its peer has closed.
#include <cstddef>
#include <cstdint>
#include <optional>

namespace ls::platform {

// The bytes of the connected socket's send queue not yet acknowledged by
// the peer (sent or not): it shrinks while the peer reads, even when a
// write waiting for room has not completed yet (the system wakes a writer
// only once much of a large buffer is free). nullopt where the system
// cannot tell. socket: the descriptor, or the SOCKET on Windows.
std::optional<std::size_t> SendQueueBytes(std::uintptr_t socket);

// Whether the peer of the connected socket has closed its side (or the
// connection failed), looked at without waiting and without taking any of
// what it sent: a client that gave up on its reply while it was being made.
bool PeerHasClosed(std::uintptr_t socket);

}  // namespace ls::platform
