// The process's environment.
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/platform.h"

namespace ls::platform {

// The text getenv points at is copied into the returned string, so later changes to the
// environment leave the result as it was.
std::optional<std::string> Environment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

}  // namespace ls::platform
