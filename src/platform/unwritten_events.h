#pragma once
// Internal to the event-log writers: the entries the log could not take (a
// full or failing disk), so that the log says how many are missing once it
// takes an entry again, and /metrics counts them. Not thread-safe: the
// writer's lock guards it.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/metrics.h"

namespace ls::platform::detail {

class UnwrittenEvents {
 public:
  // One entry, stamped as its line would have been, could not be written.
  void Failed(std::string_view stamp, std::string_view reason) {
    if (count_ == 0) {
      first_ = stamp;
      reason_ = reason;
    }
    last_ = stamp;
    ++count_;
    metrics::CountEventNotWritten();
  }

  bool Pending() const { return count_ > 0; }

  // "N entries could not be written between T1 and T2 (reason)".
  std::string NoticeText() const {
    return std::to_string(count_) + (count_ == 1 ? " entry" : " entries") +
           " could not be written between " + first_ + " and " + last_ + " (" + reason_ + ")";
  }

  // The notice is in the log.
  void Told() {
    count_ = 0;
    first_.clear();
    last_.clear();
    reason_.clear();
  }

 private:
  uint64_t count_ = 0;
  std::string first_, last_, reason_;
};

}  // namespace ls::platform::detail
