#include "base/event_throttle.h"

namespace ls {

std::optional<std::size_t> EventThrottle::Admit(std::string_view key, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = slots_.find(std::string(key));
  if (it != slots_.end()) {
    Slot& slot = it->second;
    if (now - slot.written < interval_) {
      ++slot.heldBack;
      return std::nullopt;
    }
    const std::size_t heldBack = slot.heldBack;
    slot = Slot{now, 0};
    return heldBack;
  }
  // Many distinct keys (a message quoting request text, say) must not grow
  // the table without end: forget the quiet ones, and if all are recent,
  // hold the new key back rather than grow.
  if (slots_.size() >= maxKeys_) {
    for (auto s = slots_.begin(); s != slots_.end();)
      s = now - s->second.written >= interval_ ? slots_.erase(s) : std::next(s);
    if (slots_.size() >= maxKeys_) return std::nullopt;
  }
  slots_.emplace(std::string(key), Slot{now, 0});
  return 0;
}

}  // namespace ls
