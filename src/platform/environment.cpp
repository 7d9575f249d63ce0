// The process's environment (on Windows in the ANSI code page, as the C
// runtime has it): the same call on both systems.
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/platform.h"

namespace ls::platform {

std::optional<std::string> Environment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

}  // namespace ls::platform
