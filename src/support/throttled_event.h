#pragma once
// The event log behind a throttle: one entry per key and interval.
#include <string_view>

#include "base/event_throttle.h"
#include "platform/platform.h"

namespace ls {

// Writes text as an event of the executable's source unless `throttle` holds
// it back for key; a written entry ends with the count held back before it.
void WriteThrottledEvent(EventThrottle& throttle, std::string_view key,
                         platform::EventType type, std::string_view text);

}  // namespace ls
