#pragma once
// Keeps a flood of identical failures from filling the event log: at most one
// entry per distinct key and interval. The entry written after a quiet spell
// says how many were held back, so nothing is lost from the count.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ls {

class EventThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  explicit EventThrottle(Clock::duration interval = std::chrono::minutes(1),
                         std::size_t maxKeys = 1024)
      : interval_(interval), maxKeys_(maxKeys) {}

  // When an entry for key may be written at `now`: the number of entries
  // held back since the last one written (0 for the first). nullopt: hold
  // this one back.
  std::optional<std::size_t> Admit(std::string_view key, Clock::time_point now);

 private:
  struct Slot {
    Clock::time_point written;
    std::size_t heldBack = 0;
  };
  Clock::duration interval_;
  std::size_t maxKeys_;
  std::mutex mutex_;
  std::unordered_map<std::string, Slot> slots_;
};


}  // namespace ls
