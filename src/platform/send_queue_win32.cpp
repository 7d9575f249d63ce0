#include "platform/send_queue.h"

namespace ls::platform {

// Winsock has no query of the send queue; an overlapped send completes as
// the data goes out, so the completions of the writes tell the progress.
std::optional<std::size_t> SendQueueBytes(std::uintptr_t) { return std::nullopt; }

}  // namespace ls::platform
