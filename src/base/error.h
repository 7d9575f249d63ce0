#pragma once
// Failures are exceptions that carry the message shown to the user (the 500
// reply, the event log, lsctl's stderr).
#include <stdexcept>
#include <string>
#include <string_view>

namespace ls {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message), message_(message) {}
  // The whole message: what() ends at a NUL that request text brought in.
  const std::string& Message() const noexcept { return message_; }

 private:
  std::string message_;
};

// The message of a failure, whole for ours.
inline std::string_view FailureText(const std::exception& e) noexcept {
  if (const auto* ours = dynamic_cast<const Error*>(&e)) return ours->Message();
  return e.what();
}

}  // namespace ls
