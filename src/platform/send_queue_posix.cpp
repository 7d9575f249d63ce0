#include "platform/send_queue.h"

#include <sys/ioctl.h>

namespace ls::platform {

std::optional<std::size_t> SendQueueBytes(std::uintptr_t socket) {
  // TIOCOUTQ (SIOCOUTQ) on a TCP socket: unacknowledged bytes, Linux.
  int queued = 0;
  if (::ioctl(static_cast<int>(socket), TIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
  return static_cast<std::size_t>(queued);
}

}  // namespace ls::platform
