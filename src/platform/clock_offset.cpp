// The test's offset of the wall clock: the same on both systems.
#include "platform/clock_offset.h"

#include <optional>
#include <string>

#include "base/int_conv.h"
#include "platform/platform.h"

namespace ls::platform::detail {

std::chrono::seconds ClockOffset() {
  static const std::optional<std::string> file = Environment("LS_TEST_CLOCK_OFFSET_FILE");
  if (!file || file->empty()) return std::chrono::seconds(0);
  std::string bytes, failure;
  if (!ReadFileBytes(*file, bytes, failure)) return std::chrono::seconds(0);
  while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r' || bytes.back() == ' '))
    bytes.pop_back();
  const auto seconds = TryStrToInt(bytes);
  return std::chrono::seconds(seconds ? *seconds : 0);
}

}  // namespace ls::platform::detail
