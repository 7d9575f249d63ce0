#pragma once
// Failures are exceptions that carry the message shown to the user (the 500
// reply, the event log, lsctl's stderr).
#include <stdexcept>
#include <string>

namespace ls {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace ls
