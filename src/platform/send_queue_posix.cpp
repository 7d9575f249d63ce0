#include "platform/send_queue.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace ls::platform {

std::optional<std::size_t> SendQueueBytes(std::uintptr_t socket) {
  // TIOCOUTQ (SIOCOUTQ) on a TCP socket: unacknowledged bytes, Linux.
  int queued = 0;
  if (::ioctl(static_cast<int>(socket), TIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
  return static_cast<std::size_t>(queued);
}

bool PeerHasClosed(std::uintptr_t socket) {
  const int fd = static_cast<int>(socket);
  if (fd < 0) return false;
#ifdef POLLRDHUP
  // Linux: the peer's FIN shows even behind bytes not read yet.
  pollfd p{fd, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
#else
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if ((p.revents & (POLLHUP | POLLERR)) != 0) return true;
  char byte = 0;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
#endif
}

}  // namespace ls::platform
