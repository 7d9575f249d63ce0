/*
 * Passes each event through the throttle. An empty answer from Admit drops the event. Otherwise
 * the answer is the count held back since the last written entry, appended when it is above zero:
 * 3 gives " (3 more like it since the previous entry)".
 */
#include "support/throttled_event.h"

#include <string>

namespace ls {

void WriteThrottledEvent(EventThrottle& throttle, std::string_view key, platform::EventType type,
                         std::string_view text) {
  const auto heldBack = throttle.Admit(key, EventThrottle::Clock::now());
  if (!heldBack) return;
  std::string entry(text);
  if (*heldBack > 0)
    entry += " (" + std::to_string(*heldBack) + " more like it since the previous entry)";
  platform::WriteEvent(platform::ExecutableFileName(), type, 0, 0, entry);
}

}  // namespace ls
