#include "platform/send_queue.h"

#include <winsock2.h>

namespace ls::platform {

// Winsock has no query of the send queue; an overlapped send completes as
// the data goes out, so the completions of the writes tell the progress.
std::optional<std::size_t> SendQueueBytes(std::uintptr_t) { return std::nullopt; }

bool PeerHasClosed(std::uintptr_t socket) {
  const SOCKET s = static_cast<SOCKET>(socket);
  if (s == INVALID_SOCKET) return false;
  WSAPOLLFD p{};
  p.fd = s;
  p.events = POLLRDNORM;
  if (::WSAPoll(&p, 1, 0) <= 0) return false;
  if ((p.revents & (POLLHUP | POLLERR)) != 0) return true;
  if ((p.revents & POLLRDNORM) == 0) return false;
  // Readable: the end of the stream reads as 0 bytes; a request sent ahead
  // (pipelined) is left where it is.
  char byte = 0;
  const int n = ::recv(s, &byte, 1, MSG_PEEK);
  return n == 0 || (n < 0 && ::WSAGetLastError() != WSAEWOULDBLOCK);
}

}  // namespace ls::platform
